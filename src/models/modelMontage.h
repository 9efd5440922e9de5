#pragma once
// The montage check made before classification, by `nimbrel-classify` and the
// classification pages alike: epoch vectors made from one montage are classified only
// with models of that montage. Columns of the right count can still hold another
// montage's features, so the montage texts are compared, not the layouts.
#include <optional>
#include <string>

namespace nimbrel {

// The montage text without surrounding blanks and line ends.
std::string trimmedMontage(const std::string& montage);

// Why the epoch vector file shown as `shown` (the user's own file), made from
// `fileMontage`, cannot be classified with models of `modelsMontage`; none when the two
// agree (surrounding blanks aside) or the models name no montage.
std::optional<std::string> montageProblem(const std::string& shown, const std::optional<std::string>& fileMontage,
                                          const std::optional<std::string>& modelsMontage);

}  // namespace nimbrel
