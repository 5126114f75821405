#pragma once
// The credential store's error sets.
#include "varn_error_set/error_set.hpp"

namespace varn_credential {

// loading a stored token from the credential store
VARN_ERROR_SET(TokenStoreError, TokenNotFound, Internal);

}  // namespace varn_credential
