#pragma once

// Left only for src/store/answer_msgpack.h and tests/unit/msgpack_test_support.h, which still
// include it; to be removed once they include store/answer.h.
#include "store/answer.h"
