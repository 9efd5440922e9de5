#pragma once
// Replacing "kFoldTemp" beside the models with a run's own k-fold model, whole: the folder
// holds one run's model file for file, the old one or the new one, never a mix. The
// callers hold the lock that every run takes for "kFoldTemp"; this unit does the file work.
//
// Where the folder can be renamed, the new model is renamed in (none stands) or swapped in
// at once. Where it cannot (an overlay file system's lower layer) it is replaced file by
// file inside the standing folder:
//   1. `marker` (a file of the run's publishing record) is written and flushed, with the
//      record and the way to it;
//   2. each new file is copied beside its name ("<name>.kfold-new");
//   3. every standing entry is renamed aside ("<name>.kfold-old");
//   4. the copies are renamed to their names, the folder flushed;
//   5. the old entries are removed, the folder flushed, and `marker` goes.
// A failure in 2 to 4 is undone: the copies go and the old entries come back. `marker`
// goes only once the folder holds the old model or the new one exactly; while it stands, a
// clean-up (or the run itself, once more) finishes the replacement from `scratch`, which
// stays whole until the end: a replacement that finds `marker` only goes on, dropping
// what an earlier try left set aside.
#include <string>
#include <system_error>

namespace nimbrel {

struct KFoldReplacement {
  enum Outcome {
    replaced,     // the new model stands
    leftAsItWas,  // the old one stands, untouched (or put back whole)
    unfinished,   // neither: `marker` stands, to be finished from `scratch`
  };
  Outcome outcome = replaced;
  std::error_code why;         // leftAsItWas, unfinished: the failure
  std::error_code notFlushed;  // the folder took the new (or the old) files but could not be flushed
};

// Replaces `target` with the folder `scratch` (both on one file system as far as the
// callers know; a rename that refuses makes it go file by file).
KFoldReplacement replaceKFold(const std::string& scratch, const std::string& target, const std::string& marker);

// What to do about a folder of this model that cannot be replaced for this reason, as a
// tail for the message ("; ..."), or empty when the reason asks nothing of the user.
std::string kFoldAdvice(const std::string& folder, std::error_code why);

}  // namespace nimbrel
