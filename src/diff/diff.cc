// Placeholder until the diff engine lands.
#include "diff/diff.h"

namespace bzdelta {

IoResult<void> diff_files(const PathString&, const PathString&, const PathString&) {
  return Err(IoError::with_message(IoErrorKind::kOther, "not implemented"));
}

}  // namespace bzdelta
