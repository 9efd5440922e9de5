/*
 * Compares the trimmed montage text of an epoch vector file with that of the models and gives
 * either nothing or a finished sentence for the user.
 */
#include "models/modelMontage.h"

#include "config/textUtil.h"

namespace nimbrel {

std::string trimmedMontage(const std::string& montage) { return std::string(trim(montage)); }

std::optional<std::string> montageProblem(const std::string& shown, const std::optional<std::string>& fileMontage,
                                          const std::optional<std::string>& modelsMontage) {
  if (!modelsMontage) return std::nullopt;
  // A file without a montage counts as an empty text, so it disagrees with models that name one.
  const std::string file = trimmedMontage(fileMontage.value_or(""));
  const std::string models = trimmedMontage(*modelsMontage);
  if (file == models) return std::nullopt;
  return inQuotes(shown) + " was made from the montage " + inQuotes(file) + ", not the models' montage " +
         inQuotes(models);
}

}  // namespace nimbrel
