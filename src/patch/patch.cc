// Placeholder until the patch engine lands.
#include "patch/patch.h"

namespace bzdelta {

IoResult<void> patch_files(const PathString&, const PathString&, const PathString&) {
  return Err(IoError::with_message(IoErrorKind::kOther, "not implemented"));
}

}  // namespace bzdelta
