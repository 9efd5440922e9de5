#include "realtime/RealTimeHandler.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <regex>
#include <thread>

#include "config/fileUtil.h"
#include "config/getParams.h"
#include "config/testFolder.h"
#include "config/textUtil.h"
#include "models/classifierFixture.h"
#include "preprocessing/handlerTestSupport.h"
#include "config/bytes.h"
#include "resultsNumbering.h"
#include "socketTestSupport.h"

namespace nimbrel {
namespace {

using namespace sockettest;
using Bytes = std::vector<std::uint8_t>;

// ---- stand-in workers --------------------------------------------------------------------------

struct WorkerLog : Waiter {
  struct Pre {
    PreprocessorHandlerOwner* owner = nullptr;
    std::shared_ptr<ParamDict> copy;
    std::vector<std::pair<std::string, Bytes>> packets;
    bool started = false, killed = false, joined = false, inputEnded = false;
  };
  struct Cls {
    ClassifierOwner* owner = nullptr;
    std::optional<std::string> stem;
    std::vector<double> timestamps;
    bool started = false, killed = false, joined = false, inputEnded = false;
  };
  std::vector<std::shared_ptr<Pre>> pre;
  std::vector<std::shared_ptr<Cls>> cls;
  std::map<std::string, std::vector<std::string>> loaded{{"/models/m1", {"HEADonly"}}};
  bool warning = false;
  bool failClassifier = false;
  // Stopped workers still report once (a last epoch vector, a last result).
  bool lateReports = false;
  // The reader's queue has no room for every `refuseEvery`-th packet offered in the
  // hand-over (0: always room).
  int refuseEvery = 0;
  int offers = 0;
  // join() of a preprocessor waits while this is set.
  bool holdJoins = false;
  // Told of the end of their input, the workers have not finished while this is set.
  bool holdEnds = false;

  size_t runs() {
    std::lock_guard lock(m);
    return cls.size();
  }
  size_t packetsOfRun(size_t i) {
    std::lock_guard lock(m);
    return i < pre.size() ? pre[i]->packets.size() : 0;
  }
};

class FakePre : public LivePreprocessing {
 public:
  FakePre(WorkerLog& log, std::shared_ptr<WorkerLog::Pre> me) : log_(log), me_(std::move(me)) {}
  void start() override { set(&WorkerLog::Pre::started); }
  void sendKillSignal() override {
    if (firstKillWithLateReport()) {
      const double v[] = {9.0};
      me_->owner->ppdEpochVector(999.0, v);
    }
    set(&WorkerLog::Pre::killed);
  }
  void join() override {
    log_.waitFor([&] { return !log_.holdJoins; }, 60000ms);
    set(&WorkerLog::Pre::joined);
  }
  bool firstKillWithLateReport() {
    std::lock_guard lock(log_.m);
    return log_.lateReports && !me_->killed;
  }
  bool offerPacket(const std::string& node, Bytes& packet) override {
    {
      std::lock_guard lock(log_.m);
      if (log_.refuseEvery > 0 && ++log_.offers % log_.refuseEvery == 0) return false;
    }
    return appendPacket(node, std::move(packet));
  }
  bool appendPacket(const std::string& node, Bytes packet) override {
    {
      std::lock_guard lock(log_.m);
      me_->packets.emplace_back(node, std::move(packet));
    }
    log_.notify();
    return true;
  }
  void endOfInput() override { set(&WorkerLog::Pre::inputEnded); }
  bool ended() const override {
    std::lock_guard lock(log_.m);
    return me_->inputEnded && !log_.holdEnds;
  }

 private:
  void set(bool WorkerLog::Pre::*flag) {
    {
      std::lock_guard lock(log_.m);
      (*me_).*flag = true;
    }
    log_.notify();
  }
  WorkerLog& log_;
  std::shared_ptr<WorkerLog::Pre> me_;
};

class FakeCls : public LiveClassification {
 public:
  FakeCls(WorkerLog& log, std::shared_ptr<WorkerLog::Cls> me) : log_(log), me_(std::move(me)) {}
  void start() override { set(&WorkerLog::Cls::started); }
  void appendEV(std::span<const double>, double timestamp) override {
    {
      std::lock_guard lock(log_.m);
      me_->timestamps.push_back(timestamp);
    }
    log_.notify();
  }
  void sendKillSignal() override {
    if (firstKillWithLateReport()) {
      ClassificationResults late;
      late.timestamp = 999.0;
      late.QOD = 1.0;
      late.scores["/models/m1"]["HEADonly"] = {0.9, 0.9};
      me_->owner->newClassificationResults(late);
    }
    set(&WorkerLog::Cls::killed);
  }
  void join() override { set(&WorkerLog::Cls::joined); }
  void endOfInput() override { set(&WorkerLog::Cls::inputEnded); }
  bool ended() const override {
    std::lock_guard lock(log_.m);
    return me_->inputEnded && !log_.holdEnds;
  }
  bool issueWarning() const override { return log_.warning; }
  bool firstKillWithLateReport() {
    std::lock_guard lock(log_.m);
    return log_.lateReports && !me_->killed;
  }
  std::map<std::string, std::vector<std::string>> modelTypes() const override { return log_.loaded; }

 private:
  void set(bool WorkerLog::Cls::*flag) {
    {
      std::lock_guard lock(log_.m);
      (*me_).*flag = true;
    }
    log_.notify();
  }
  WorkerLog& log_;
  std::shared_ptr<WorkerLog::Cls> me_;
};

class FakeWorkers : public LiveWorkers {
 public:
  explicit FakeWorkers(WorkerLog& log) : log_(log) {}
  std::unique_ptr<LivePreprocessing> preprocessor(PreprocessorHandlerOwner& owner,
                                                  std::shared_ptr<ParamDict> copy) override {
    auto me = std::make_shared<WorkerLog::Pre>();
    me->owner = &owner;
    me->copy = std::move(copy);
    std::lock_guard lock(log_.m);
    log_.pre.push_back(me);
    return std::make_unique<FakePre>(log_, me);
  }
  std::unique_ptr<LiveClassification> classifier(ClassifierOwner& owner, std::shared_ptr<ParamDict>,
                                                 const std::optional<std::string>& stem) override {
    if (log_.failClassifier) throw std::runtime_error("model folder damaged");
    auto me = std::make_shared<WorkerLog::Cls>();
    me->owner = &owner;
    me->stem = stem;
    {
      std::lock_guard lock(log_.m);
      log_.cls.push_back(me);
    }
    log_.notify();
    return std::make_unique<FakeCls>(log_, me);
  }

 private:
  WorkerLog& log_;
};

class Owner : public RealTimeHandlerOwner, public Waiter {
 public:
  void crashed(const std::string& label) override {
    {
      std::lock_guard lock(m);
      crashes.push_back(label);
    }
    notify();
  }
  std::string swRev() const override { return "9.9"; }
  void addStatusLine(const std::string& text) override {
    {
      std::lock_guard lock(m);
      lines.push_back(text);
    }
    notify();
  }
  void modelTypeWarning() override {
    std::lock_guard lock(m);
    ++warnings;
  }
  void malformedTraffic(const std::string& text) override {
    std::lock_guard lock(m);
    alerts.push_back(text);
  }
  void dropped(const std::string& text) override {
    std::lock_guard lock(m);
    drops.push_back(text);
  }
  // The lines holding `part`.
  std::vector<std::string> linesWith(const std::string& part) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  void registerThread(double, const std::string& label) override {
    std::lock_guard lock(m);
    threads.push_back(label);
  }
  bool saw(const std::string& line) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> crashes, lines, threads, alerts, drops;
  int warnings = 0;
};

// ---- the stream a source sends --------------------------------------------------------------------

Bytes frameWithLength(std::uint8_t type, std::uint16_t lengthField, const Bytes& payload, std::uint32_t pn = 0) {
  Bytes f(12 + payload.size());
  for (int i = 0; i < 5; ++i) f[static_cast<size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
  f[5] = type;
  storeBE<std::uint16_t>(f.data() + 6, lengthField);
  storeBE<std::uint32_t>(f.data() + 8, pn);
  std::copy(payload.begin(), payload.end(), f.begin() + 12);
  return f;
}
Bytes eventPayload(std::uint32_t id, std::uint32_t node, const std::string& text) {
  Bytes p(12 + text.size());
  storeBE<std::uint32_t>(p.data(), id);
  storeBE<std::uint32_t>(p.data() + 4, node);
  storeBE<std::uint32_t>(p.data() + 8, static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), p.begin() + 12);
  return p;
}
// An event as a Relvanter source sends it (its length field does not count 4 bytes).
Bytes ev(std::uint32_t id, std::uint32_t node = 1, const std::string& text = "") {
  const Bytes p = eventPayload(id, node, text);
  return frameWithLength(kEventFrame, static_cast<std::uint16_t>(p.size() - 4), p);
}
Bytes headPacket(const std::vector<float>& samples, std::uint8_t type = kHeadsetDataFrame, float time = 1.5f) {
  Bytes p(8 + 4 * samples.size());
  storeBE<float>(p.data(), time);
  for (size_t i = 0; i < samples.size(); ++i) storeBE<float>(p.data() + 8 + 4 * i, samples[i]);
  return frameWithLength(type, static_cast<std::uint16_t>(p.size()), p);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kMontage = ev(kMontageEvent, 1, "Fz,Cz");
const Bytes kRate = ev(kSampleFreqEvent, 1, "50,256");
const Bytes kStart = ev(kDataStartEvent);

// A received result frame.
struct Frame {
  int type = 0;
  std::uint32_t pn = 0;
  Bytes payload;
};
std::optional<Frame> readFrame(Peer& p, std::chrono::milliseconds deadline = 5000ms) {
  const Bytes h = p.receive(12, deadline);
  if (h.size() < 12) return std::nullopt;
  Frame f;
  f.type = h[5];
  f.pn = loadBE<std::uint32_t>(h.data() + 8);
  f.payload = p.receive(loadBE<std::uint16_t>(h.data() + 6), deadline);
  return f;
}
std::vector<float> floats(const Bytes& b) {
  std::vector<float> v;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) v.push_back(loadBE<float>(b.data() + i));
  return v;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Handler : public ::testing::Test {
 protected:
  explicit Handler(const handlertest::ProgramFolder::Overrides& extra = {}) : pf(overrides(extra)) {
    dict = pf.dictionary();
    dict->set("modalities", std::vector<std::string>{"/models/m1"});
  }
  static handlertest::ProgramFolder::Overrides overrides(handlertest::ProgramFolder::Overrides o) {
    for (const char* k : {"dataInSocket", "classificationResultsSocket"}) {
      o["Nimbrel"][std::string(k) + "Port"] = "0";
      o["Nimbrel"][std::string(k) + "Mode"] = "server";
      o["Nimbrel"][std::string(k) + "Addr"] = "127.0.0.1";
    }
    if (!o["runtimeOptions"].count("postClassificationAveraging")) o["runtimeOptions"]["postClassificationAveraging"] = "1";
    o["runtimeOptions"]["writeRealtimeClassificationOutput"] = "0";
    return o;
  }
  void startHandler() {
    h = std::make_unique<RealTimeHandler>(owner, dict, std::make_unique<FakeWorkers>(log));
    if (liveness) h->setPeerLiveness(*liveness);
    h->start();
    ASSERT_GT(h->dataInPort(), 0);
    ASSERT_GT(h->resultsPort(), 0);
    ASSERT_TRUE(source.connectTo(h->dataInPort()));
    ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket opened"); }));
  }
  // Sends bytes and waits until the loop has finished the pass that parsed them.
  void sendPass(const Bytes& b) {
    FrameParser count;
    const long long target = h->framesParsed() + count.feed(b, nullptr).frames;
    ASSERT_TRUE(source.send(b));
    ASSERT_TRUE(owner.waitFor([&] { return h->framesSettled() >= target; }));
  }
  // The first live run started and handed over.
  void startRun() {
    sendPass(kMontage + kRate + kStart + kStart);
    ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
    ASSERT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
  }
  // The first run's classifier gives a result of its time.
  void giveResult(double t) {
    ClassificationResults r;
    r.timestamp = t;
    r.QOD = 1.0;
    r.scores["/models/m1"]["HEADonly"] = {0.5, 0.5};
    log.cls[0]->owner->newClassificationResults(r);
  }
  ~Handler() override {
    if (h) h->kill();
  }

  handlertest::ProgramFolder pf;
  std::shared_ptr<ParamDict> dict;
  Owner owner;
  WorkerLog log;
  std::unique_ptr<RealTimeHandler> h;
  Peer source;
  std::optional<PeerLiveness> liveness;
};

// Vanished peers found in seconds: probes after 1 s of silence, one a second, the first
// unanswered one ends the connection, as do sent bytes unacknowledged for 1 s.
constexpr PeerLiveness kQuickLiveness{1s, 1s, 1, 1000ms};
constexpr auto kQuickLivenessBound = 2s;

// What a client has read, as the numbering rule looks at it.
std::vector<ReceivedFrame> received(const std::vector<Frame>& frames) {
  std::vector<ReceivedFrame> out;
  for (const auto& f : frames) {
    ReceivedFrame r;
    r.type = f.type;
    r.packetNumber = f.pn;
    r.payload = f.payload;
    out.push_back(std::move(r));
  }
  return out;
}

// The time stamps of the results among the frames.
std::vector<float> resultTimes(const std::vector<Frame>& frames) {
  std::vector<float> out;
  for (const auto& f : frames)
    if (f.type == kResultsFrame) out.push_back(floats(f.payload)[0]);
  return out;
}

TEST_F(Handler, StartsAtTheEndOfThePassThatBringsEveryStartCondition) {
  startHandler();
  // Montage, sample rate, data start and the first head-set packet in one read.
  ASSERT_TRUE(source.send(kMontage + kRate + kStart + headPacket({1.0f, 2.0f})));
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1 && log.packetsOfRun(0) == 1; }));
  EXPECT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
  const auto& pre = *log.pre[0];
  EXPECT_TRUE(pre.started);
  EXPECT_EQ(pre.copy->getStringList("nodeTypes"), std::vector<std::string>{"HEAD"});
  EXPECT_FALSE(pre.copy->getBool("floatingData"));  // counts, not volts
  EXPECT_EQ(pre.packets[0].first, "HEAD");
  EXPECT_EQ(pre.packets[0].second.size(), 16u);
  EXPECT_EQ(dict->getStringList("modelTypes"), std::vector<std::string>{"HEADonly"});
  EXPECT_EQ(dict->getFloat("SampleFreq"), 256.0);
  EXPECT_EQ(dict->getString("MainsFreq"), "50");
  EXPECT_EQ(dict->getRecord("CHU")->getFloat("SampleFreq"), 256.0);
  EXPECT_EQ(dict->getRecord("socketMontages")->getStringList("HEAD"), (std::vector<std::string>{"EEG_Fz", "EEG_Cz"}));
  EXPECT_EQ(dict->getRecord("dataFmtStr")->getString("HEAD"), ">ff");
  // Later packets go straight to the reader; a CHU packet is dropped (no CHU montage).
  ASSERT_TRUE(source.send(headPacket({3.0f, 4.0f}, kCHUDataFrame) + headPacket({3.0f, 4.5f})));
  ASSERT_TRUE(log.waitFor([&] { return log.packetsOfRun(0) == 2; }));
  EXPECT_TRUE(owner.crashes.empty());
  h->kill();
  // kill joins the workers and gives back the data source's model types.
  EXPECT_TRUE(log.pre[0]->killed && log.pre[0]->joined && log.cls[0]->killed && log.cls[0]->joined);
  EXPECT_EQ(dict->getStringList("modelTypes"), (std::vector<std::string>{"HEADonly", "HEADCHU"}));
  EXPECT_TRUE(owner.saw("Data In socket closed"));
}

TEST_F(Handler, StartConditionsCountDataStartsAndTheIntegerTest) {
  startHandler();
  // Data start before the montage: packets are held untested; the first one after the
  // montage is tested, and that pass starts the run (volts: floatingData).
  sendPass(kRate + kStart);
  sendPass(headPacket({1.0f, 2.0f}));
  EXPECT_EQ(log.runs(), 0u);
  sendPass(kMontage);
  EXPECT_EQ(log.runs(), 0u);
  ASSERT_TRUE(source.send(headPacket({1.25f, 2.0f})));
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1 && log.packetsOfRun(0) == 2; }));
  EXPECT_TRUE(log.pre[0]->copy->getBool("floatingData"));

  // A reset; then data start, head packet and a second data start in one pass: 3, no
  // start until a reset.
  sendPass(ev(kDataStopEvent));
  EXPECT_TRUE(log.waitFor([&] { return log.pre[0]->joined; }));
  sendPass(kMontage + kRate + kStart + headPacket({1.0f}) + kStart);
  sendPass(headPacket({1.0f}));
  EXPECT_EQ(log.runs(), 1u);

  // Two data starts and no packet, with montage and rate known: a start without the test.
  sendPass(ev(kRecordStartEvent));
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 2; }));
  EXPECT_FALSE(log.pre[1]->copy->getBool("floatingData"));

  // A start refused for want of the sample rate leaves the test done: a later head-set
  // packet no longer counts, further data starts do.
  sendPass(ev(kRecordStopEvent));
  sendPass(kMontage + kStart + headPacket({1.0f, 2.0f}));
  EXPECT_EQ(log.runs(), 2u);
  sendPass(kRate);
  sendPass(headPacket({1.0f, 2.0f}));
  EXPECT_EQ(log.runs(), 2u);
  sendPass(kStart);
  EXPECT_EQ(log.runs(), 2u);  // one data start counts 1
  sendPass(kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 3; }));
  EXPECT_TRUE(owner.crashes.empty());
}

TEST_F(Handler, HeadsetlessMontageRefusesTheStart) {
  startHandler();
  sendPass(ev(kMontageEvent, 2, "ECG") + kRate + kStart + kStart);
  ASSERT_TRUE(owner.waitFor([&] {
    return std::any_of(owner.lines.begin(), owner.lines.end(),
                       [](const std::string& l) { return l.rfind("Live start refused", 0) == 0; });
  }));
  EXPECT_EQ(log.runs(), 0u);
}

TEST_F(Handler, QueuedFramesFollowTheGreetingAndEveryResetEndsTheRun) {
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  // Epoch vectors go to the classifier; its results are queued while nobody listens.
  const double ev1[] = {1.0, 2.0};
  log.pre[0]->owner->ppdEpochVector(100.0, ev1);
  ASSERT_TRUE(log.waitFor([&] { return log.cls[0]->timestamps.size() == 1; }));
  ClassificationResults r;
  r.QOD = 0.75;
  for (double t : {100.0, 104.0}) {
    r.timestamp = t;
    r.scores["/models/m1"]["HEADonly"] = {t / 1000.0, 0.5};
    log.cls[0]->owner->newClassificationResults(r);
  }
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  // The greeting (built last, so numbered 3), the names frame and both results in the
  // order built, then the names again.
  auto greeting = readFrame(client);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->type, kGreetingFrame);
  EXPECT_EQ(greeting->pn, 3u);
  EXPECT_EQ(text(greeting->payload), "Nimbrel Version: 9.9 \r\n");
  auto names = readFrame(client);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->type, kModelNamesFrame);
  EXPECT_EQ(names->pn, 0u);
  EXPECT_EQ(text(names->payload), "HEADonly /models/m1 MVNPDF\r\nHEADonly /models/m1 Linearized\r\nQOD\r\n");
  for (std::uint32_t i = 1; i <= 2; ++i) {
    auto f = readFrame(client);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, kResultsFrame);
    EXPECT_EQ(f->pn, i);
    const float t = i == 1 ? 100.0f : 104.0f;
    EXPECT_EQ(floats(f->payload), (std::vector<float>{t, t / 1000.0f, 0.5f, 0.75f}));
  }
  auto again = readFrame(client);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, kModelNamesFrame);
  EXPECT_EQ(again->pn, 4u);

  // A second client, once the first has stayed past its first second and so has taken
  // what it acknowledged: every client gets another greeting.
  ASSERT_TRUE(owner.waitFor([&] { return h->keptFrames() == 0; }));
  Peer second;
  ASSERT_TRUE(second.connectTo(h->resultsPort()));
  for (Peer* p : {&client, &second}) {
    auto g = readFrame(*p);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, kGreetingFrame);
    EXPECT_EQ(g->pn, 5u);
  }
  auto n2 = readFrame(second);
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->type, kModelNamesFrame);
  auto n1 = readFrame(client);
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->type, kModelNamesFrame);

  // Each reset message ends the run; what its workers report afterwards is ignored.
  {
    std::lock_guard lock(log.m);
    log.lateReports = true;
  }
  const struct {
    std::uint32_t id;
    const char* line;
  } resets[] = {{kGreetingEvent, "Greeting "}, {kDataStopEvent, "Data Stop"}, {kRecordStartEvent, "Record Start"},
                {kRecordStopEvent, "Record Stop"}};
  for (size_t i = 0; i < std::size(resets); ++i) {
    SCOPED_TRACE(resets[i].line);
    ASSERT_EQ(log.runs(), i + 1);
    sendPass(ev(resets[i].id));
    ASSERT_TRUE(log.waitFor([&] { return log.pre[i]->killed && log.cls[i]->killed; }));
    sendPass(kMontage + kRate + kStart + kStart);
    ASSERT_TRUE(log.waitFor([&] { return log.runs() == i + 2; }));
    for (Peer* p : {&client, &second}) {
      auto f = readFrame(*p);  // the new run's names frame, never the late result
      ASSERT_TRUE(f);
      EXPECT_EQ(f->type, kModelNamesFrame);
    }
  }
  EXPECT_EQ(log.cls[0]->timestamps.size(), 1u);
  EXPECT_TRUE(owner.crashes.empty());
}

TEST_F(Handler, PacketNumbersWrapAndTheKVOGreetingSwitchesTheSourceOfItsConnectionOnly) {
  startHandler();
  h->setNextPacketNumber(0xFFFFFFFFu);
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  auto g = readFrame(client);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pn, 0xFFFFFFFFu);
  EXPECT_EQ(h->nextPacketNumber(), 0u);

  // The greeting that names a KVO source occupies its length field; later events use 8.
  const Bytes greet = eventPayload(kGreetingEvent, 1, "KVO 2");
  const Bytes stop = eventPayload(kDataStopEvent, 1, "");
  ASSERT_TRUE(source.send(frameWithLength(kEventFrame, static_cast<std::uint16_t>(greet.size()), greet) +
                          frameWithLength(kEventFrame, static_cast<std::uint16_t>(stop.size() - 8), stop)));
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data Stop"); }));
  EXPECT_EQ(h->source(), "KVO");
  EXPECT_EQ(dict->getString("sktSource"), "KVO");
  EXPECT_TRUE(owner.saw("Greeting KVO 2"));

  // The next source greets as the default kind: its events are 4 bytes longer than
  // their length fields again, so a record start after its greeting is read whole.
  source.close();
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket closed"); }));
  ASSERT_TRUE(source.connectWithin(h->dataInPort()));
  ASSERT_TRUE(source.send(ev(kGreetingEvent, 1, "Relvanter") + ev(kRecordStartEvent)));
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Record Start"); })) << ::testing::PrintToString(owner.lines);
  EXPECT_EQ(h->source(), "Relvanter");
  EXPECT_EQ(dict->getString("sktSource"), "Relvanter");
}

// A peer that connects and sends no frame must not hold the only data-in slot: when
// another peer comes, the idle one is closed and the newcomer admitted. Alone it stays.
TEST_F(Handler, AnIdleSourceGivesWayToANewPeerButStaysWhileNobodyComes) {
  startHandler();
  h->setIdlePeerLimit(300ms);
  Bytes noise(1000);
  std::mt19937 gen(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen() % 0x40);  // never a sync byte
  ASSERT_TRUE(source.send(noise));
  // Alone and idle past the limit: still connected, and what it sends is still read.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(owner.saw("Data In socket closed"));
  sendPass(ev(kRecordStartEvent));
  EXPECT_TRUE(owner.saw("Record Start"));

  // A source that is not idle keeps its slot: the newcomer is refused.
  h->setIdlePeerLimit(std::chrono::hours(1));
  Peer second;
  ASSERT_TRUE(second.connectTo(h->dataInPort()));
  EXPECT_TRUE(second.closesWithin());
  EXPECT_FALSE(owner.saw("Data In socket closed"));

  // Idle again (bytes, but no complete frame, for longer than the limit): a real source
  // that connects now takes the slot.
  h->setIdlePeerLimit(300ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(source.send(noise));
  Peer real;
  ASSERT_TRUE(real.connectTo(h->dataInPort()));
  EXPECT_TRUE(source.closesWithin());
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket closed"); }));
  {
    std::lock_guard lock(owner.m);
    const bool named = std::any_of(owner.lines.begin(), owner.lines.end(), [](const std::string& l) {
      return l.rfind("Data In closed the idle peer 127.0.0.1:", 0) == 0 && l.find(" to admit 127.0.0.1:") != std::string::npos;
    });
    EXPECT_TRUE(named) << ::testing::PrintToString(owner.lines);
  }
  ASSERT_TRUE(real.send(ev(kDataStopEvent)));
  EXPECT_TRUE(owner.waitFor([&] { return owner.saw("Data Stop"); }));
  EXPECT_TRUE(owner.crashes.empty());
}

TEST_F(Handler, AnEndedSourceConnectionLeavesNoRemnant) {
  startHandler();
  // Half of a data start frame, then the source drops.
  const Bytes start = kStart;
  ASSERT_TRUE(source.send(Bytes(start.begin(), start.begin() + 10)));
  source.close();
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket closed"); }));
  ASSERT_TRUE(source.connectWithin(h->dataInPort()));
  // The rest of that frame, then a whole one: only the whole one counts.
  ASSERT_TRUE(source.send(Bytes(start.begin() + 10, start.end()) + ev(kDataStopEvent)));
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data Stop"); }));
  EXPECT_FALSE(owner.saw("Data Start"));
}

TEST_F(Handler, WholeFramesBeforeASourceEndsAreStillParsed) {
  startHandler();
  // A whole frame and half of one, then the source drops before the loop need have run.
  const Bytes start = kStart;
  Bytes tail = ev(kRecordStartEvent);
  tail.insert(tail.end(), start.begin(), start.begin() + 10);
  ASSERT_TRUE(source.send(tail));
  source.close();
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket closed"); }));
  EXPECT_TRUE(owner.waitFor([&] { return owner.saw("Record Start"); }));
}

TEST_F(Handler, AResetNeverWaitsForTheOldRunsThreads) {
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  {
    std::lock_guard lock(log.m);
    log.holdJoins = true;  // the old run's threads take their time to end
  }
  sendPass(ev(kDataStopEvent) + kMontage + kRate + kStart + kStart);
  EXPECT_TRUE(log.waitFor([&] { return log.runs() == 2; }));
  EXPECT_FALSE(log.pre[0]->joined);
  {
    std::lock_guard lock(log.m);
    log.holdJoins = false;
  }
  log.notify();
  EXPECT_TRUE(log.waitFor([&] { return log.pre[0]->joined; }));
}

// A reset ends its run only once the run has finished what it was given: the
// preprocessing is told that no more packets come, and once it has ended the classifier
// is told the same; until both have ended, the run keeps its number, so its results are
// sent, and the next run waits. When nothing moves on for the bound, the epochs still
// open are named and the run ends without them.
TEST_F(Handler, AResetFinishesItsRunBeforeTheNextRunStartsAndNamesWhatItCannotFinish) {
  startHandler();
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  ASSERT_TRUE(readFrame(client));  // greeting
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  auto names = readFrame(client);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->type, kModelNamesFrame);
  {
    std::lock_guard lock(log.m);
    log.holdEnds = true;
  }
  ASSERT_TRUE(source.send(ev(kDataStopEvent) + kMontage + kRate + kStart + kStart));
  ASSERT_TRUE(log.waitFor([&] { return log.pre[0]->inputEnded; }));
  ClassificationResults r;
  r.timestamp = 8.0;
  r.QOD = 1.0;
  r.scores["/models/m1"]["HEADonly"] = {0.25, 0.5};
  log.cls[0]->owner->newClassificationResults(r);
  auto last = readFrame(client);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, kResultsFrame);
  EXPECT_EQ(floats(last->payload), (std::vector<float>{8.0f, 0.25f, 0.5f, 1.0f}));
  {
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.cls.size(), 1u);
    EXPECT_FALSE(log.cls[0]->inputEnded);  // the preprocessing has not ended yet
    EXPECT_FALSE(log.pre[0]->killed);
    log.holdEnds = false;
  }
  log.notify();
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 2; }));
  EXPECT_TRUE(log.cls[0]->inputEnded);
  EXPECT_TRUE(log.waitFor([&] { return log.pre[0]->killed && log.cls[0]->killed; }));
  auto next = readFrame(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, kModelNamesFrame);

  // The second run's preprocessing never ends: after the bound, the stop names what is
  // dropped, and the run ends all the same.
  h->setFinishStallLimit(300ms);
  const double v[] = {1.0};
  log.pre[1]->owner->ppdEpochVector(12.0, v);
  {
    std::lock_guard lock(log.m);
    log.holdEnds = true;
  }
  sendPass(ev(kDataStopEvent));
  EXPECT_TRUE(owner.saw("Data Stop: the live run's preprocessing did not finish (nothing moved on for 0.3 s); "
                        "its epochs after 12 s are dropped"))
      << ::testing::PrintToString(owner.lines);
  EXPECT_TRUE(log.waitFor([&] { return log.pre[1]->killed && log.cls[1]->killed; }));
  EXPECT_FALSE(log.cls[1]->inputEnded);
  EXPECT_TRUE(owner.crashes.empty());
}

// A burst that brings the start conditions, the data and the data stop in one read: the
// run starts before the stop ends it, and the stop finishes what it was given.
TEST_F(Handler, ABurstWithItsDataStopInOneReadStillStartsAndFinishesItsRun) {
  startHandler();
  sendPass(kMontage + kRate + kStart + headPacket({1.0f, 2.0f}) + ev(kDataStopEvent));
  ASSERT_EQ(log.runs(), 1u);
  std::lock_guard lock(log.m);
  EXPECT_EQ(log.pre[0]->packets.size(), 1u);
  EXPECT_TRUE(log.pre[0]->inputEnded);
  EXPECT_TRUE(log.cls[0]->inputEnded);
}

// Results clients that come and go on an idle service, four at a time: each is greeted
// (and greeted again as each later one arrives), and the four then go, having read
// everything (so that the service sees only their end of file), after closing their
// sending side first, or with greetings unread (a reset). None holds a slot after it has
// gone: 200 of them go through without waiting.
TEST_F(Handler, ResultsClientsThatComeAndGoFreeTheirSlotsAtOnce) {
  startHandler();
  const auto start = Clock::now();
  for (int group = 0; group < 50; ++group) {
    SCOPED_TRACE("group " + std::to_string(group));
    Peer c[4];
    for (auto& p : c) ASSERT_TRUE(p.connectWithin(h->resultsPort()));
    const int how = group % 3;
    for (int i = 0; i < 4 && how != 2; ++i)
      for (int k = i; k < 4; ++k) {  // a greeting for itself and for each later client
        auto g = readFrame(c[i], 10000ms);
        ASSERT_TRUE(g) << "client " << i;
        ASSERT_EQ(g->type, kGreetingFrame);
      }
    if (how == 1)
      for (auto& p : c) ::shutdown(p.fd(), SHUT_WR);
  }
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_TRUE(owner.crashes.empty());
}

// Clients that come in a rush while the four slots are taken wait in the listen queue
// (none is turned away), and each takes a slot as one is freed.
TEST_F(Handler, ResultsClientsInARushWaitTheirTurn) {
  startHandler();
  Peer holders[4];
  for (auto& p : holders) {
    ASSERT_TRUE(p.connectTo(h->resultsPort()));
    ASSERT_TRUE(readFrame(p));
  }
  // Connects that do not wait: each must be taken into the listen queue at once.
  std::vector<Peer> rush(24);
  for (auto& p : rush) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(h->resultsPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
    p = Peer(fd);
  }
  for (size_t i = 0; i < rush.size(); ++i) {
    pollfd pfd{rush[i].fd(), POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "connect " << i << " was not taken";
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(rush[i].fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    ASSERT_EQ(err, 0) << "connect " << i;
  }
  for (auto& p : holders) p.close();
  // Each waiting client is greeted in turn as the one before it goes.
  for (size_t i = 0; i < rush.size(); ++i) {
    SCOPED_TRACE("waiting client " + std::to_string(i));
    auto g = readFrame(rush[i], 10000ms);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type, kGreetingFrame);
    rush[i].close();
  }
  EXPECT_TRUE(owner.crashes.empty());
}

// Four results clients vanish without a word (no FIN, no reset: their systems drop all
// that reaches them) while the service is idle or running. Each is found within the
// bound of the keepalive and the user timeout (set short here) and its slot freed with
// " socket closed", so a fifth client waiting for a slot is greeted, and three more after
// it; on the running service the fifth gets the results the four never acknowledged, in
// order, after its greeting. The fifth then reads nothing for longer than that bound, and
// the source sends nothing: both are there, so both stay served, and the fifth then
// reads every result sent meanwhile.
TEST_F(Handler, ResultsClientsThatVanishFreeTheirSlotsAndLeaveWhatTheyDidNotTakeToTheNext) {
  liveness = kQuickLiveness;
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a running service" : "an idle service");
    if (h) h->kill();
    const size_t closedBefore = owner.linesWith("Classification Results socket closed").size();
    const size_t runsBefore = log.runs();
    startHandler();
    ClassifierOwner* cls = nullptr;
    ClassificationResults r;
    r.QOD = 1.0;
    r.scores["/models/m1"]["HEADonly"] = {0.5, 0.5};
    float sent = 0.0f;
    const auto sendResult = [&] {
      r.timestamp = ++sent;
      cls->newClassificationResults(r);
    };
    if (running) {
      sendPass(kMontage + kRate + kStart + kStart);
      ASSERT_TRUE(log.waitFor([&] { return log.runs() == runsBefore + 1; }));
      ASSERT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
      std::lock_guard lock(log.m);
      cls = log.cls.back()->owner;
    }
    Peer gone[4];
    for (auto& p : gone) {
      ASSERT_TRUE(p.connectWithin(h->resultsPort()));
      auto g = readFrame(p);
      ASSERT_TRUE(g);
      ASSERT_EQ(g->type, kGreetingFrame);
    }
    // They have stayed past their first second and taken what they were sent.
    ASSERT_TRUE(owner.waitFor([&] { return h->keptFrames() == 0; }));
    for (auto& p : gone) ASSERT_TRUE(p.vanish());
    if (running)
      for (int k = 0; k < 5; ++k) sendResult();
    Peer fifth;
    ASSERT_TRUE(fifth.connectTo(h->resultsPort()));
    std::vector<Frame> got;
    auto g = readFrame(fifth, 30000ms);
    ASSERT_TRUE(g) << "the fifth client was never served";
    ASSERT_EQ(g->type, kGreetingFrame);
    got.push_back(*g);
    if (running) {
      // The kept frames, their run's names frame first, then the names frame of its arrival.
      for (int names = 0; names < 2;) {
        auto f = readFrame(fifth);
        ASSERT_TRUE(f);
        got.push_back(*f);
        if (f->type == kModelNamesFrame) ++names;
      }
      EXPECT_EQ(got[1].type, kModelNamesFrame);
      EXPECT_EQ(resultTimes(got), (std::vector<float>{1, 2, 3, 4, 5}));
    }
    // Every slot is freed: three more clients are served beside the fifth.
    Peer more[3];
    for (auto& p : more) {
      ASSERT_TRUE(p.connectTo(h->resultsPort()));
      ASSERT_TRUE(readFrame(p, 30000ms)) << "a freed slot was not given to a waiting client";
    }
    // (Repeats of a line are folded into a count that follows later.)
    EXPECT_GT(owner.linesWith("Classification Results socket closed").size(), closedBefore);

    // There, and reading nothing for twice the bound.
    const auto quietUntil = Clock::now() + 2 * kQuickLivenessBound;
    while (Clock::now() < quietUntil) {
      if (running) sendResult();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(h->sourceConnected());
    // Still served: the greeting of a client let in after another leaves reaches it.
    more[0].close();
    Peer next;
    ASSERT_TRUE(next.connectTo(h->resultsPort()));
    const auto greeting = readFrame(next, 30000ms);
    ASSERT_TRUE(greeting);
    do {
      auto f = readFrame(fifth);
      ASSERT_TRUE(f) << "the fifth client is no longer served";
      got.push_back(*f);
    } while (got.back().pn != greeting->pn);
    if (running) {
      while (resultTimes(got).size() < static_cast<size_t>(sent)) {
        auto f = readFrame(fifth);
        ASSERT_TRUE(f) << resultTimes(got).size() << " of " << sent << " results";
        got.push_back(*f);
      }
      const auto times = resultTimes(got);
      for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], static_cast<float>(i + 1)) << "result " << i;
    }
    EXPECT_EQ(resultstest::numberingFault(received(got)), "");
  }
  EXPECT_TRUE(owner.crashes.empty());
}

// A source that vanishes without a word is found within the same bound, named as gone
// like any source that leaves, and the next source is served.
TEST_F(Handler, ASourceThatVanishesIsNamedAsGoneAndTheNextIsServed) {
  liveness = kQuickLiveness;
  startHandler();
  sendPass(kMontage);
  ASSERT_TRUE(source.vanish());
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Data In socket closed"); }, 30000ms));
  EXPECT_FALSE(h->sourceConnected());
  ASSERT_TRUE(source.connectTo(h->dataInPort()));
  ASSERT_TRUE(owner.waitFor([&] { return owner.linesWith("Data In socket opened").size() == 2; }));
  sendPass(kRate);
  EXPECT_TRUE(h->sourceConnected());
  EXPECT_TRUE(owner.crashes.empty());
}

// A run begun with no client, then 200 connections that go as soon as the service has
// sent them something (port checks, a client in a reconnect loop), half of them with a
// reset, half with a normal close after reading what came. Their systems acknowledged
// what reached them, but they went within their first second, so they took nothing: a
// reader then gets every result of the run, after its names frame.
TEST_F(Handler, ConnectionsThatGoWithinTheirFirstSecondTakeNothing) {
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  ASSERT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
  ClassificationResults r;
  r.QOD = 1.0;
  r.scores["/models/m1"]["HEADonly"] = {0.5, 0.5};
  constexpr int kResults = 44;
  for (int k = 0; k < kResults; ++k) {
    r.timestamp = k;
    log.cls[0]->owner->newClassificationResults(r);
  }
  sendPass(ev(kDataStopEvent));
  ASSERT_TRUE(log.waitFor([&] { return log.cls[0]->killed; }));
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Peer p;
    ASSERT_TRUE(p.connectWithin(h->resultsPort()));
    pollfd pfd{p.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    if (i % 2 == 0) {
      const linger now{1, 0};
      ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else {
      std::vector<std::uint8_t> b(65536);
      while (::recv(p.fd(), b.data(), b.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  Peer reader;
  ASSERT_TRUE(reader.connectTo(h->resultsPort()));
  auto g = readFrame(reader);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->type, kGreetingFrame);
  // The kept frames end with the one numbered right below the greeting.
  std::vector<Frame> got{*g};
  do {
    auto f = readFrame(reader);
    ASSERT_TRUE(f) << resultTimes(got).size() << " of " << kResults << " results";
    got.push_back(*f);
  } while (got.back().pn != g->pn - 1);
  const auto times = resultTimes(got);
  for (int k = 0; k < kResults; ++k) ASSERT_EQ(times[static_cast<size_t>(k)], static_cast<float>(k)) << "result " << k;
  const auto named = std::find_if(got.begin() + 1, got.end(), [](const Frame& f) { return f.type != kGreetingFrame; });
  ASSERT_NE(named, got.end());
  EXPECT_EQ(named->type, kModelNamesFrame);
  EXPECT_EQ(resultstest::numberingFault(received(got)), "");
  EXPECT_TRUE(owner.crashes.empty());
}

// The holding buffer is bounded by bytes: 64 MiB, each packet counted with 64 bytes
// more than its body. 1100 bodies of 65000 bytes: 67108864 / 65064 = 1031 are held, 69
// dropped and counted. At the start every held packet reaches the reader in arrival
// order, even when the reader's queue is full now and then.
TEST_F(Handler, HeldPacketsAreBoundedByBytesAndHandedOverWithoutLoss) {
  dict->set("writeRealtimeDiagnostic", 1LL);
  const std::string diagFile = pf.dir() + "rt_held.txt";
  dict->set("rtDiagFilename", diagFile);
  log.refuseEvery = 97;
  startHandler();
  // No sample rate yet: the start waits, and the packets are held.
  sendPass(kMontage + kStart);
  Bytes body(65000, 0);
  for (std::uint32_t k = 0; k < 1100; ++k) {
    storeBE<std::uint32_t>(body.data() + 8, k);  // a sample that numbers the packet
    ASSERT_TRUE(source.send(frameWithLength(kHeadsetDataFrame, 65000, body)));
  }
  // 70 MB through the loop: a deadline that holds on a slow, loaded machine too.
  ASSERT_TRUE(owner.waitFor([&] { return h->drops().heldPackets == 69; }, 120000ms)) << h->drops().heldPackets;
  // The start the integer test allowed was refused, so two more data starts are needed.
  sendPass(kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.packetsOfRun(0) == 1031; }, 120000ms)) << log.packetsOfRun(0);
  EXPECT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
  {
    std::lock_guard lock(log.m);
    for (std::uint32_t k = 0; k < 1031; ++k)
      ASSERT_EQ(loadBE<std::uint32_t>(log.pre[0]->packets[k].second.data() + 8), k) << "packet " << k;
  }
  h->kill();
  const std::string diag = readFileText(diagFile);
  EXPECT_NE(diag.find("the holding buffer is full; a data packet was dropped (1 so far)"), std::string::npos);
  EXPECT_NE(diag.find("Dropped by the bounds: 69 held packets"), std::string::npos) << diag;
}

TEST_F(Handler, QueuedFramesAreBoundedAndTheDropsCounted) {
  dict->set("writeRealtimeDiagnostic", 1LL);
  const std::string diagFile = pf.dir() + "rt_queued.txt";
  dict->set("rtDiagFilename", diagFile);
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  ClassificationResults r;
  r.QOD = 1.0;
  r.scores["/models/m1"]["HEADonly"] = {0.5, 0.5};
  // The names frame counts too: 10000 frames fit, and each result beyond pushes out the
  // oldest result; the names frame that the kept results need stays.
  for (int k = 0; k < 10005; ++k) {
    r.timestamp = k;
    log.cls[0]->owner->newClassificationResults(r);
  }
  EXPECT_EQ(h->drops().queuedFrames, 6);
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  auto g = readFrame(client);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->type, kGreetingFrame);
  auto names = readFrame(client);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->type, kModelNamesFrame);
  auto first = readFrame(client);  // the oldest kept result: the seventh
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, kResultsFrame);
  EXPECT_EQ(floats(first->payload)[0], 6.0f);
  h->kill();
  // The drop is told by its cause: the bound.
  const std::string diag = readFileText(diagFile);
  EXPECT_NE(diag.find("the frames kept for the next results client reached their bound of 10000; the oldest kept "
                      "result was dropped (1 so far)"),
            std::string::npos)
      << diag;
}

// A results client that drops and comes back while results keep coming: the frames
// built meanwhile wait, and the new connection gets the greeting, then those frames in
// the order built (with the numbers they were built with, consecutive up to the
// greeting's; a greeting that the closing client was sent is among them), then the
// names, then new results; none lost, none twice.
TEST_F(Handler, AReconnectingResultsClientGetsTheGreetingAndTheQueueBeforeNewResults) {
  startHandler();
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  auto g0 = readFrame(client);
  ASSERT_TRUE(g0);
  ASSERT_EQ(g0->type, kGreetingFrame);
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  ASSERT_TRUE(owner.waitFor([&] { return h->handedOver(); }));
  auto n0 = readFrame(client);
  ASSERT_TRUE(n0);
  ASSERT_EQ(n0->type, kModelNamesFrame);
  // Taken once the client has stayed past its first second.
  ASSERT_TRUE(owner.waitFor([&] { return h->keptFrames() == 0; }));

  ClassifierOwner* cls = nullptr;
  {
    std::lock_guard lock(log.m);
    cls = log.cls[0]->owner;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> produced{0};
  std::thread producer([&] {
    ClassificationResults r;
    r.QOD = 1.0;
    r.scores["/models/m1"]["HEADonly"] = {0.5, 0.5};
    for (int k = 0; !stop; ++k) {
      r.timestamp = k;
      cls->newClassificationResults(r);
      produced = k + 1;
      std::this_thread::sleep_for(200us);
    }
  });
  struct StopProducer {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopProducer() {
      stop = true;
      t.join();
    }
  } stopper{stop, producer};

  auto first = readFrame(client);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->type, kResultsFrame);
  client.close();
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw("Classification Results socket closed"); }));
  // Results go on while nobody listens.
  const int atClose = produced;
  ASSERT_TRUE(owner.waitFor([&] { return produced >= atClose + 21; }));
  Peer again;
  ASSERT_TRUE(again.connectTo(h->resultsPort()));
  auto greeting = readFrame(again);
  ASSERT_TRUE(greeting);
  ASSERT_EQ(greeting->type, kGreetingFrame);
  std::vector<Frame> queued, fresh;
  std::vector<std::uint32_t> queuedNumbers;
  std::optional<Frame> names;
  // The queued results follow their run's names frame.
  auto leading = readFrame(again);
  ASSERT_TRUE(leading);
  ASSERT_EQ(leading->type, kModelNamesFrame);
  queuedNumbers.push_back(leading->pn);
  while (fresh.size() < 20) {
    auto f = readFrame(again);
    ASSERT_TRUE(f);
    if (f->type == kModelNamesFrame) {
      ASSERT_FALSE(names) << "a third names frame";
      names = f;
      continue;
    }
    if (!names) queuedNumbers.push_back(f->pn);
    if (f->type == kGreetingFrame && !names) continue;
    ASSERT_EQ(f->type, kResultsFrame);
    (names ? fresh : queued).push_back(*f);
  }
  ASSERT_TRUE(names);
  ASSERT_GE(queued.size(), 20u);
  EXPECT_EQ(names->pn, greeting->pn + 1);
  for (size_t i = 0; i < queuedNumbers.size(); ++i)
    ASSERT_EQ(queuedNumbers[i], greeting->pn - queuedNumbers.size() + i) << "queued frame " << i;
  EXPECT_GT(fresh.front().pn, names->pn);
  // One unbroken run of timestamps across the queue and the new results.
  std::vector<Frame> all = queued;
  all.insert(all.end(), fresh.begin(), fresh.end());
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(floats(all[i].payload)[0], floats(all[i - 1].payload)[0] + 1.0f) << "frame " << i;
    ASSERT_GT(all[i].pn, all[i - 1].pn) << "frame " << i;
  }
  EXPECT_TRUE(owner.crashes.empty());
}

// A listen-only client is one client whenever it closes its sending side: closing it
// 0.05 s, 0.3 s or 1.2 s after it connected (having written nothing), it reads every
// kept result and stays 3 s; what it acknowledged counts once it has stayed its first
// second, so the next client gets none of those results again.
TEST_F(Handler, AListenOnlyClientTakesWhatItReadsWheneverItClosesItsSendingSide) {
  startHandler();
  startRun();
  int produced = 0;
  for (const auto closesAfter : {50ms, 300ms, 1200ms}) {
    SCOPED_TRACE(std::to_string(closesAfter.count()) + " ms");
    // Kept while no client is there.
    for (int k = 0; k < 14; ++k) giveResult(++produced);
    Peer listener;
    ASSERT_TRUE(listener.connectTo(h->resultsPort()));
    const auto connected = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(closesAfter);
    ASSERT_EQ(::shutdown(listener.fd(), SHUT_WR), 0);
    std::vector<Frame> got;
    while (resultTimes(got).size() < 14) {
      auto f = readFrame(listener);
      ASSERT_TRUE(f) << resultTimes(got).size() << " of 14 results";
      got.push_back(*f);
    }
    EXPECT_EQ(resultTimes(got).front(), static_cast<float>(produced - 13));
    std::this_thread::sleep_until(connected + 3s);
    listener.close();
    Peer next;
    ASSERT_TRUE(next.connectTo(h->resultsPort()));
    std::vector<Frame> after;
    while (auto f = readFrame(next, 500ms)) after.push_back(*f);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().type, kGreetingFrame);
    EXPECT_EQ(resultTimes(after), std::vector<float>{}) << "results sent again";
    next.close();
    ASSERT_TRUE(owner.waitFor([&] { return owner.linesWith("Classification Results socket closed").size() > 0; }));
  }
  EXPECT_TRUE(owner.crashes.empty());
}

// What a bound drops is said once per run, when the run ends, with the count and the
// bound, on a status line and to the owner (standard error in the command-line
// service); so is a diagnostic file that cannot be written, once, naming it and why. The
// service goes on serving.
TEST_F(Handler, WhatTheBoundsDropAndADiagnosticFileThatCannotBeWrittenAreSaidAndTheServiceGoesOn) {
  dict->set("writeRealtimeDiagnostic", 1LL);
  const std::string diagFile = pf.dir() + "no such folder/rt.txt";
  dict->set("rtDiagFilename", diagFile);
  startHandler();
  h->setHoldingBound(4096);
  h->setResultsBound(5);
  // No sample rate yet: held before the start, past the bound dropped. A packet of the
  // two-channel montage has a body of 8 + 2 x 4 bytes and costs it and 64 more: 51 fit
  // in 4096 bytes, 49 of 100 are dropped.
  Bytes packets;
  for (int k = 0; k < 100; ++k) packets = packets + headPacket({1.0f, 2.0f});
  sendPass(kMontage + kStart + packets);
  sendPass(kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1 && log.packetsOfRun(0) == 51; }));
  // Nine results with no client: the names frame and four results fit in 5, five are pushed out.
  for (int k = 0; k < 9; ++k) giveResult(k);
  sendPass(ev(kDataStopEvent));
  const std::string held =
      "Live run: 49 data packets held before the run could start were dropped at the holding buffer's bound of 4096 bytes";
  const std::string results =
      "Live run: 5 results no client took were dropped at the bound of 5 frames kept for the next results client";
  ASSERT_TRUE(owner.waitFor([&] { return owner.saw(held) && owner.saw(results); })) << ::testing::PrintToString(owner.lines);
  const auto diagLines = owner.linesWith("Real-time diagnostics: ");
  ASSERT_EQ(diagLines.size(), 1u) << ::testing::PrintToString(diagLines);
  EXPECT_NE(diagLines[0].find(diagFile), std::string::npos) << diagLines[0];
  EXPECT_NE(diagLines[0].find("No such file or directory"), std::string::npos) << diagLines[0];
  {
    std::lock_guard lock(owner.m);
    EXPECT_NE(std::find(owner.drops.begin(), owner.drops.end(), held), owner.drops.end());
    EXPECT_NE(std::find(owner.drops.begin(), owner.drops.end(), results), owner.drops.end());
    EXPECT_NE(std::find(owner.drops.begin(), owner.drops.end(), diagLines[0]), owner.drops.end());
    EXPECT_EQ(owner.drops.size(), 4u) << ::testing::PrintToString(owner.drops);  // and the count of lost diagnostic lines
  }
  // Still serving: a client gets the kept frames, the next run starts.
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  std::vector<Frame> got;
  while (auto f = readFrame(client, 500ms)) got.push_back(*f);
  EXPECT_EQ(resultTimes(got), (std::vector<float>{5, 6, 7, 8}));
  sendPass(kMontage + kRate + kStart + kStart);
  EXPECT_TRUE(log.waitFor([&] { return log.runs() == 2; }));
  EXPECT_TRUE(owner.crashes.empty()) << owner.crashes[0];
}

// A source that sends faster than the loop takes its bytes is held back, not cut: while
// the loop is held up, the service stops reading the connection once a little more than
// kReceiveHoldBytes wait, so TCP holds the sender; once the loop goes on, everything sent
// is parsed and nothing is dropped. Meanwhile the held-back source is not idle: a new
// peer does not take its place.
TEST_F(Handler, ASourceFasterThanTheLoopIsHeldBackAndNothingItSentIsDropped) {
  startHandler();
  h->setIdlePeerLimit(200ms);
  startRun();
  const std::size_t total = RealTimeHandler::kMaxUnparsedBytes + (8u << 20);
  std::atomic<bool> sent{false};
  std::thread sender;
  {
    // The reader takes this lock for each packet, so the loop stops at the first one.
    std::unique_lock hold(log.m);
    ASSERT_TRUE(source.send(headPacket({1.0f, 2.0f})));
    sender = std::thread([&] {
      sent = source.send(Bytes(total, 0));  // bytes that start no frame: skipped, named once
    });
    // The service stops reading once what waits in it passes the hold mark, and what
    // waits stops growing there.
    ASSERT_TRUE(owner.waitFor([&] { return h->sourceHeldBack(); }, 60000ms)) << h->peakUnparsedBytes();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(h->peakUnparsedBytes(), RealTimeHandler::kReceiveHoldBytes + MakeConnection::kReceiveBytes);
    EXPECT_FALSE(sent);
    // A newcomer is refused: the held-back source is not idle, however long it waits.
    std::this_thread::sleep_for(300ms);
    Peer other;
    ASSERT_TRUE(other.connectTo(h->dataInPort()));
    const auto refusal = readFrame(other);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, kErrorFrame);
  }
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(log.waitFor([&] { return log.packetsOfRun(0) == 1; }));
  sendPass(ev(kDataStopEvent));
  EXPECT_TRUE(log.waitFor([&] { return log.pre[0]->killed; }));
  EXPECT_EQ(h->drops().unparsedBytes, 0);
  EXPECT_LE(h->peakUnparsedBytes(), RealTimeHandler::kReceiveHoldBytes + MakeConnection::kReceiveBytes);
  // Every byte was read: the skipped ones are named with their count.
  EXPECT_EQ(owner.linesWith("Data In: the source sent bytes that start no valid frame").size(), 1u);
  h->kill();
  EXPECT_TRUE(owner.crashes.empty());
}

// Each kind of malformed data-in traffic, sent by a source that then leaves: one status
// line names it (and the owner's error output gets the same), the summary at the end
// tells the whole of it, and the next good source is served exactly as one after a
// clean source.
TEST_F(Handler, MalformedTrafficIsNamedOncePerConnectionAndTheNextSourceIsServedAlike) {
  startHandler();
  // A good source: four packets of a run, then its data stop.
  const auto goodSource = [&](std::vector<std::pair<std::string, Bytes>>& packets) {
    const size_t run = log.runs();
    if (!source.connectWithin(h->dataInPort())) return false;
    Bytes stream = ev(kGreetingEvent, 1, "Relvanter") + kMontage + kRate + kStart;
    for (int i = 0; i < 4; ++i) stream = stream + headPacket({float(i), 2.0f * float(i)}, kHeadsetDataFrame, float(i) / 256);
    if (!source.send(stream)) return false;
    if (!log.waitFor([&] { return log.runs() == run + 1 && log.packetsOfRun(run) == 4; }, 20000ms)) return false;
    if (!source.send(ev(kDataStopEvent))) return false;
    if (!log.waitFor([&] { return log.pre[run]->killed; }, 20000ms)) return false;
    source.close();
    std::lock_guard lock(log.m);
    packets = log.pre[run]->packets;
    return owner.waitFor([&] { return !h->sourceConnected(); }, 20000ms);
  };
  source.close();
  ASSERT_TRUE(owner.waitFor([&] { return !h->sourceConnected(); }, 20000ms));
  std::vector<std::pair<std::string, Bytes>> clean;
  ASSERT_TRUE(goodSource(clean));
  ASSERT_EQ(clean.size(), 4u);

  std::mt19937 gen(7);
  Bytes random(256 * 1024);
  for (auto& b : random) b = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(gen));
  // No frame can start in its last bytes (so none is left unfinished at the end).
  for (size_t i = random.size() - 8; i < random.size(); ++i)
    if (random[i] == 0x40) random[i] = 0x3f;
  const Bytes garbage(4096, 0x17);
  // A frame claiming 65535 bytes, behind which a whole announcement of 3 frames and 50
  // packets lies, padded to its length.
  const Bytes announced = kMontage + kRate + kStart;
  Bytes swallowed = announced;
  for (int i = 0; i < 50; ++i) swallowed = swallowed + headPacket({1.0f, 2.0f});
  swallowed.resize(65535, 0);
  Bytes wrongSize = kMontage;
  for (int i = 0; i < 10000; ++i) wrongSize = wrongSize + headPacket({1.0f, 2.0f, 3.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();

  struct Case {
    const char* what;
    Bytes stream;
    std::string line;   // the start of the line naming it
    std::string total;  // the whole of it, in that line or in the summary at the end
  } cases[] = {
      {"random bytes", random, "the source sent bytes that start no valid frame, the first of them before any frame; ",
       "262144 bytes that start no valid frame"},
      {"a greeting, then garbage", ev(kGreetingEvent, 1, "Relvanter") + garbage,
       "the source sent bytes that start no valid frame, the first of them after a greeting; ", "4096 bytes"},
      {"a length that swallows the stream behind it", frameWithLength(7, 65535, swallowed),
       "the source sent a frame of type 7 claiming 65535 bytes, which swallowed the 53 frame starts behind it; ",
       "65547 bytes lost with it"},
      {"10000 packets of the wrong size", wrongSize,
       "the source sent HEAD data packets of the wrong size (20 bytes where its montage needs 16); they were dropped",
       "10000 data packets of the wrong size (320000 bytes)"},
      {"a sample time that is not a number", kMontage + headPacket({1.0f, 2.0f}, kHeadsetDataFrame, nan),
       "the source sent HEAD data packets without a finite sample time; they were dropped", ""},
      {"a sample time that goes back",
       kMontage + headPacket({1.0f, 2.0f}, kHeadsetDataFrame, 2.0f) + headPacket({1.0f, 2.0f}, kHeadsetDataFrame, 1.5f),
       "the source sent HEAD data packets whose sample time goes back (1.5 s after 2 s); their times were moved forward",
       ""},
      {"a short event message", frameWithLength(kEventFrame, 0, Bytes(4, 0)),
       "the source sent event messages shorter than 8 bytes; they were dropped", ""},
      {"a frame cut off by the end of the connection", frameWithLength(kHeadsetDataFrame, 100, Bytes(20, 1)),
       "the connection ended inside a frame of type 1 claiming 100 bytes; ",
       "the 32 bytes of it that had arrived were dropped"},
  };
  const std::string summary = "Data In: in all, the source that ended sent ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t alertsBefore = owner.alerts.size();
    ASSERT_TRUE(source.connectWithin(h->dataInPort()));
    ASSERT_TRUE(source.send(c.stream));
    // Named as it is found, or (a frame left unfinished) when the connection ends.
    if (c.line.rfind("the connection ended", 0) == 0) source.close();
    ASSERT_TRUE(owner.waitFor([&] { return !owner.linesWith(c.line).empty(); }, 30000ms))
        << ::testing::PrintToString(owner.linesWith("Data In: "));
    source.close();
    ASSERT_TRUE(owner.waitFor([&] { return !h->sourceConnected(); }, 20000ms));
    std::vector<std::pair<std::string, Bytes>> after;
    ASSERT_TRUE(goodSource(after));
    EXPECT_EQ(after, clean);
    // One line names it, a summary may follow; the error output gets the same, no more.
    std::lock_guard lock(owner.m);
    const std::vector<std::string> alerts(owner.alerts.begin() + static_cast<std::ptrdiff_t>(alertsBefore),
                                          owner.alerts.end());
    ASSERT_GE(alerts.size(), 1u);
    ASSERT_LE(alerts.size(), 2u) << ::testing::PrintToString(alerts);
    EXPECT_EQ(alerts[0].rfind("Data In: " + c.line, 0), 0u) << alerts[0];
    if (alerts.size() == 2) {
      EXPECT_EQ(alerts[1].rfind(summary, 0), 0u) << alerts[1];
    }
    EXPECT_NE((alerts[0] + "|" + alerts.back()).find(c.total), std::string::npos) << ::testing::PrintToString(alerts);
    EXPECT_EQ(owner.linesWith(c.line).size(), 1u);
    for (const auto& a : alerts) EXPECT_EQ(owner.linesWith(a).size(), 1u) << a;
  }
  EXPECT_TRUE(owner.crashes.empty());
}

// A flood of one event: a bounded number of status lines that still count every one.
TEST_F(Handler, TenThousandGreetingsAreAFewStatusLines) {
  startHandler();
  Bytes flood;
  for (int i = 0; i < 10000; ++i) flood = flood + ev(kGreetingEvent, 1, "Relvanter");
  sendPass(flood);
  h->kill();  // says what the folding still holds
  const auto lines = owner.linesWith("Greeting Relvanter");
  long long counted = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(Greeting Relvanter \(repeated ([0-9]+) more times?\))")))
      counted += std::stoll(m[1]);
    else if (l == "Greeting Relvanter")
      ++counted;
  }
  EXPECT_EQ(counted, 10000);
  // Three shown, then one count per 10 s window at most: the test's own minutes bound it.
  EXPECT_LE(lines.size(), 20u) << ::testing::PrintToString(lines);
}

// A montage during a run cuts the run off its data until a reset; a later run with both
// nodes still uses "HEADCHU" (the data source's list, not what the first run wrote).
TEST_F(Handler, AMontageMidRunHoldsItsDataAndTheNextRunWithBothNodesUsesHEADCHU) {
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  EXPECT_EQ(dict->getStringList("modelTypes"), std::vector<std::string>{"HEADonly"});
  sendPass(headPacket({1.0f, 2.0f}));
  ASSERT_TRUE(log.waitFor([&] { return log.packetsOfRun(0) == 1; }));
  sendPass(kMontage + headPacket({3.0f, 4.0f}) + kStart + kStart);
  EXPECT_FALSE(h->handedOver());
  EXPECT_EQ(log.packetsOfRun(0), 1u);
  EXPECT_EQ(log.runs(), 1u);

  sendPass(ev(kDataStopEvent) + kMontage + ev(kMontageEvent, 2, "ECG") + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 2; }));
  EXPECT_EQ(dict->getStringList("modelTypes"), (std::vector<std::string>{"HEADCHU", "HEADonly"}));
  EXPECT_EQ(log.pre[1]->copy->getStringList("nodeTypes"), (std::vector<std::string>{"HEAD", "CHU"}));
  h->kill();
  EXPECT_EQ(dict->getStringList("modelTypes"), (std::vector<std::string>{"HEADonly", "HEADCHU"}));
}

TEST_F(Handler, OnlyTheFirstCrashReachesTheOwner) {
  log.failClassifier = true;
  startHandler();
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(owner.waitFor([&] { return !owner.crashes.empty(); }));
  // The label keeps what failed.
  EXPECT_EQ(owner.crashes[0], "NimbrelRealTime.startItUp\nmodel folder damaged");
  sendPass(ev(kDataStopEvent) + kMontage + kRate + kStart + kStart);
  EXPECT_EQ(owner.crashes.size(), 1u);
}

class AveragingHandler : public Handler {
 protected:
  AveragingHandler() : Handler({{"runtimeOptions", {{"postClassificationAveraging", "3"}}}}) {}
};

TEST_F(AveragingHandler, AveragedFramesAndNoFrameForAMarker) {
  startHandler();
  Peer client;
  ASSERT_TRUE(client.connectTo(h->resultsPort()));
  ASSERT_TRUE(readFrame(client));  // greeting
  sendPass(kMontage + kRate + kStart + kStart);
  ASSERT_TRUE(log.waitFor([&] { return log.runs() == 1; }));
  ASSERT_TRUE(readFrame(client));  // names
  ClassificationResults r;
  r.QOD = 0.5;
  const double mv[] = {0.2, 0.4, -999999.0, 0.6, 0.8};
  for (double v : mv) {
    r.scores["/models/m1"]["HEADonly"] = {v, 0.0};
    log.cls[0]->owner->newClassificationResults(r);
  }
  for (float want : {0.2f, 0.3f, 0.4f, 0.6f}) {
    auto f = readFrame(client);
    ASSERT_TRUE(f);
    const auto v = floats(f->payload);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[1], want, 1e-6);
    EXPECT_EQ(v[3], 0.5f);  // never averaged
  }
}

// ---- the standard workers' live start ---------------------------------------------------------

class SilentClassifierOwner : public ClassifierOwner {
 public:
  void newClassificationResults(const ClassificationResults&) override {}
  void crashed(const std::string&) override {}
};

TEST(StandardLiveStart, ADamagedModelIsRefusedNamingItsFileAndWritesNothing) {
  using namespace classifiertest;
  handlertest::ProgramFolder pf;
  const auto dict = pf.dictionary();
  const std::string models = dict->getString("modelDir"), outDir = dict->getString("classificationDir");
  // The dictionary of a live start on a one-channel head set.
  const auto live = [&](const std::string& channel) {
    auto d = std::make_shared<ParamDict>(*dict);
    buildEpochVectorLayout(*d, {channel});
    auto montages = std::make_shared<Record>();
    montages->fields["HEAD"] = std::vector<std::string>{channel};
    d->set("socketMontages", RecordPtr(montages));
    d->set("modalities", std::vector<std::string>{models + "m"});
    d->set("modelTypes", std::vector<std::string>{"HEADonly"});
    return d;
  };
  const auto outputs = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(outDir, ec)) names.push_back(e.path().filename().string());
    return names;
  };
  const auto workers = makeStandardLiveWorkers();
  SilentClassifierOwner owner;
  const ModelSpec intact = namedAfter(identityModel(), montageColumnNames(*dict, "EEG_Fz"));
  writeModelType(models + "m/", "m", "HEADonly", intact);
  EXPECT_NE(workers->classifier(owner, live("EEG_Fz"), "intact.csv"), nullptr);
  EXPECT_EQ(outputs(), std::vector<std::string>{"classifications_intact.csv"});
  std::filesystem::remove(outDir + "classifications_intact.csv");

  for (const ModelDamage& d : modelDamages()) {
    SCOPED_TRACE(d.what);
    writeDamagedModel(models + "m/", intact, d);
    try {
      workers->classifier(owner, live(d.otherMontage ? "EEG_Cz" : "EEG_Fz"), "damaged.csv");
      ADD_FAILURE() << "the live start was not refused";
    } catch (const LiveStartRefused& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find(models + "m/" + d.namedFile), std::string::npos) << said;
      EXPECT_NE(said.find(d.reason), std::string::npos) << said;
    }
    EXPECT_EQ(outputs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(SocketSettings, AHugePortAndAModeHoldingATerminalEscapeAreQuotedBounded) {
  testing::TempFolder t;
  const std::string port(5000, '7'), mode = "\x1b]0;owned\x07" + std::string(400, 's');
  t.write("N_defaults.ini", "[Nimbrel]\ndataInSocketMode = " + mode + "\ndataInSocketPort = " + port +
                                "\ndataInSocketAddr = 127.0.0.1\nclassificationResultsSocketMode = server\n"
                                "classificationResultsSocketPort = " + port + "x\nclassificationResultsSocketAddr = a\n");
  const iniParser ip(t.file("N.ini"), t.dir() + "nouser/");
  const auto problems = socketSettingsProblems(ip);
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  const std::string words[] = {"the setting dataInSocketMode of section [Nimbrel] is \"\\x1b]0;owned\\x07sss",
                               "the setting dataInSocketPort of section [Nimbrel] is \"777",
                               "the setting classificationResultsSocketPort of section [Nimbrel] is \"777"};
  for (std::size_t i = 0; i < problems.size(); ++i) {
    SCOPED_TRACE(problems[i].substr(0, 120));
    EXPECT_EQ(problems[i].rfind(words[i], 0), 0u);
    EXPECT_NE(problems[i].find("...\"; give"), std::string::npos);
    // The quoted value: 200 characters at most, two of them escapes here.
    EXPECT_LE(problems[i].size(), kQuotedChars + 2 * 3 + 3 + 2 + 110);
    for (const char c : problems[i]) ASSERT_GE(static_cast<unsigned char>(c), 0x20u);
  }
}

}  // namespace
}  // namespace nimbrel
