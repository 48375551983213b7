// The texts of the ATT status codes as the controller's API speaks them,
// indexed by code: the daemon writes them and the client library sends them.
#pragma once

#include <cstddef>

namespace qorv {

inline constexpr char const* kAttStatusTexts[] = {
    "success",
    "invalidHandle",
    "readNotPermitted",
    "writeNotPermitted",
    "invalidPdu",
    "insufficientAuthentication",
    "requestNotSupported",
    "invalidOffset",
    "insufficientAuthorization",
    "prepareQueueFull",
    "attributeNotFound",
    "attributeNotLong",
    "insufficientEncryptionKeySize",
    "invalidAttributeValueLength",
    "unlikelyError",
    "insufficientEncryption",
    "unsupportedGroupType",
    "insufficientResources",
    "databaseOutOfSync",
    "valueNotAllowed",
    "writeRequestRejected",
    "cccdImproperlyConfigured",
    "procedureAlreadyInProgress",
    "outOfRange",
    "unknown",
};
inline constexpr std::size_t kAttStatusCount = sizeof(kAttStatusTexts) / sizeof(kAttStatusTexts[0]);

}  // namespace qorv
