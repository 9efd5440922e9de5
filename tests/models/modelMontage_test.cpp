/*
 * Checks the message montageProblem gives when a file and the models come from different montages.
 * Surrounding blanks and line ends do not count as a difference, and control characters are
 * escaped in the message.
 */
#include "models/modelMontage.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(ModelMontage, AnotherMontageIsNamedWithBothMontages) {
  struct Case {
    const char* what;
    // An absent models' montage switches the comparison off, while an absent file montage is
    // reported as an empty one.
    std::optional<std::string> file, models;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"the same", "EEG_Fz,EEG_Cz", "EEG_Fz,EEG_Cz\n", std::nullopt},
      {"blanks around", " EEG_Fz,EEG_Cz\r\n", "EEG_Fz,EEG_Cz", std::nullopt},
      {"models without a montage", "EEG_Fz", std::nullopt, std::nullopt},
      {"another montage", "EEG_Fz,EEG_Cz", "EEG_Fz,EEG_Cz,EEG_Pz\n",
       "\"/data/rec.csv\" was made from the montage \"EEG_Fz,EEG_Cz\", not the models' montage "
       "\"EEG_Fz,EEG_Cz,EEG_Pz\""},
      {"a file without a montage", std::nullopt, "EEG_Fz",
       "\"/data/rec.csv\" was made from the montage \"\", not the models' montage \"EEG_Fz\""},
      {"control characters quoted escaped", "EEG_Fz\x1b[2J", "EEG_Fz",
       "\"/data/rec.csv\" was made from the montage \"EEG_Fz\\x1b[2J\", not the models' montage \"EEG_Fz\""},
  };
  for (const Case& c : cases) EXPECT_EQ(montageProblem("/data/rec.csv", c.file, c.models), c.problem) << c.what;
}

}  // namespace
}  // namespace nimbrel
