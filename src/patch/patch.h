// The patch operation inside the engine: patch_files and patch_bytes, whose
// contracts <bzdelta/bzdelta.h> gives where it declares them.
#pragma once

#include <bzdelta/bzdelta.h>
