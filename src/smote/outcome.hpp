// What a step that may hand a call back to a slower, exact route did.
#pragma once

namespace smote {

// kDone: its results are ready. kFailed: a Python exception is set.
// kDeclined: nothing observable has happened; the other route must run.
enum class Outcome { kDone, kFailed, kDeclined };

}  // namespace smote
