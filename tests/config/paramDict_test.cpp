/*
 * Exercises the parameter dictionary and the number-text helpers. The dictionary tests check that
 * a copy can be changed without touching its source and that concurrent updates are not lost. The
 * number tests pin which texts parse and how values are printed.
 */
#include "config/paramDict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "config/evProps.h"
#include "config/numtext.h"

using namespace nimbrel;

namespace {

TEST(ParamDict, ShallowCopySharesRecordsUntilRebound) {
  ParamDict d;
  EvProps ev;
  ev.lenVector = 10;
  d.setEvProps(ev);
  d.set("nLoops", 3LL);
  ParamDict copy(d);
  auto held = d.evProps();
  ev.lenVector = 20;
  copy.setEvProps(ev);
  copy.set("nLoops", 0LL);
  EXPECT_EQ(d.evProps()->lenVector, 10);
  EXPECT_EQ(d.getInt("nLoops"), 3);
  EXPECT_EQ(copy.evProps()->lenVector, 20);
  // The pointers match because setting the record on the copy rebinds the copy's pointer alone.
  // Writing through the shared record would also keep them equal, which is why lenVector is
  // checked as well.
  EXPECT_EQ(held.get(), d.evProps().get());
  EXPECT_THROW(d.get("absent"), MissingParameter);
  EXPECT_THROW(d.getString("nLoops"), WrongParameterType);
  EXPECT_DOUBLE_EQ(d.getFloat("nLoops"), 3.0);
}

TEST(ParamDict, ConcurrentWritersAndReaders) {
  ParamDict d;
  d.set("count", 0LL);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The read and the write must form one step inside update(). With a separate get and set,
        // two threads could both read 5 and both store 6, and the total would fall short of 4 x
        // 2000 = 8000.
        d.update("count", [](Value v) { return Value(std::get<long long>(v) + 1); });
        EvProps ev;
        ev.lenVector = i;
        d.setEvProps(ev);
        EXPECT_GE(d.evProps()->lenVector, 0);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(d.getInt("count"), 8000);
}

TEST(NumberText, ParseAndFormat) {
  EXPECT_EQ(parseInt(" +5 "), 5);
  EXPECT_EQ(parseInt("-12"), -12);
  for (const char* bad : {"", "x", "1.5", "5x", "+-1", "++1", "1 2"}) EXPECT_FALSE(parseInt(bad)) << bad;
  EXPECT_EQ(parseDouble("1e3"), 1000.0);
  EXPECT_EQ(parseDouble("+.5"), 0.5);
  EXPECT_EQ(parseDouble("-2."), -2.0);
  // Out-of-range numbers still parse: too large gives infinity and too small gives zero, not an
  // empty result.
  EXPECT_TRUE(std::isinf(*parseDouble("1e999")));
  EXPECT_EQ(*parseDouble("1e-999"), 0.0);
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  for (const char* bad : {"", "abc", "1,5", "1.5.2", "0x10"}) EXPECT_FALSE(parseDouble(bad)) << bad;
  // The texts printf gives in the C locale.
  EXPECT_EQ(formatE(1.0, 15), "1.000000000000000e+00");
  EXPECT_EQ(formatE(-12345.678, 6), "-1.234568e+04");
  EXPECT_EQ(formatE(1e-300, 2), "1.00e-300");
  EXPECT_EQ(formatF(2.5, 3), "2.500");
  EXPECT_EQ(formatF(std::nan(""), 3), "nan");
  EXPECT_EQ(formatShortest(0.1), "0.1");
}

}  // namespace
