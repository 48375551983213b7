// Every result code the driver can give, per family of operations, and the
// error the device layer turns it into: the model and the API compare these
// codes, so two results swapped in a mapping must show here.
#include "bt_drivers/device_adapter.h"
#include "bt_drivers/device_adapter_adv.h"
#include "bt_drivers/device_adapter_conn.h"
#include "bt_drivers/device_adapter_conn_gattc.h"
#include "bt_drivers/device_adapter_gatts.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qorv::bt_drivers {
namespace {

using namespace error;

struct Family {
  const char* name;
  std::function<std::error_code(long long)> map;
  // Index = driver result, from 0; the results past the end and below 0 are
  // unknown ones, which are logged and give `unknown`.
  std::vector<std::error_code> known;
  std::error_code unknown;
};

std::vector<Family> Families() {
  const std::error_code ok;
  const std::error_code connFail = ConnectionError::InternalFailure;
  const std::error_code advFail = AdvertiserError::InternalFailure;
  const std::error_code gattcFail = GattcError::InternalFailure;
  const std::error_code gattsFail = GattsError::InternalFailure;
  const std::error_code devFail = DeviceError::InternalFailure;
  const std::error_code devState = DeviceError::InappropriateState;
  return {
      {"device", [](long long r) { return ToDeviceError(static_cast<int>(r)); },
       {ok, devFail, devState, devFail, devFail, devFail}, devFail},
      {"scan", [](long long r) { return ToScanError(static_cast<int>(r)); },
       {ok, devFail, devState, devFail, devFail, DeviceError::UnsupportedPhy, DeviceError::UnsupportedScanType,
        devState},
       devFail},
      {"connection", ToConnectionError,
       {ok, connFail, devState, connFail, connFail, connFail, connFail, connFail, connFail, DeviceError::BadAddress,
        DeviceError::UnsupportedAddress, DeviceError::UnsupportedPhy, ConnectionError::UnsupportedMaxInterval,
        ConnectionError::UnsupportedMinInterval, ConnectionError::UnsupportedLatency,
        ConnectionError::UnsupportedTimeout, ConnectionError::UnsupportedLatency, ConnectionError::InappropriateState,
        ConnectionError::LimitExceeded, ConnectionError::Duplicate, connFail},
       connFail},
      {"advertiser", [](long long r) { return ToAdvertiserError(static_cast<int>(r)); },
       {ok, advFail, devState, advFail, advFail, advFail, advFail, advFail, advFail, advFail, advFail, advFail,
        advFail, advFail, advFail, advFail, advFail, AdvertiserError::LimitExceeded,
        AdvertiserError::InappropriateState},
       advFail},
      {"gattc", ToGattcError,
       {ok, gattcFail, devState, gattcFail, gattcFail, GattcError::BadOffsetValue,
        GattcError::UnsupportedAttributeOperation, GattcError::BadValueSize, GattcError::UnknownHandle,
        ConnectionError::InappropriateState, GattcError::InappropriateState, GattcError::Aborted},
       gattcFail},
      {"gatts", [](long long r) { return ToGattsError(static_cast<int>(r)); },
       {ok, gattsFail, devState, gattsFail, gattsFail, gattsFail, gattsFail, gattsFail, gattsFail, gattsFail,
        gattsFail, gattsFail, gattsFail, GattsError::BadValueSize, gattsFail, GattsError::UnknownHandle,
        GattsError::UnknownHandle, GattsError::CircularReference, ConnectionError::InappropriateState,
        GattsError::InappropriateState, DeviceError::InsufficientResources, GattsError::Aborted},
       gattsFail},
  };
}

TEST(DriverResults, every_result_of_each_family_gives_its_own_error_and_unknown_ones_are_logged) {
  for (auto const& family : Families()) {
    std::vector<long long> results;
    for (long long r = 0; r < static_cast<long long>(family.known.size()); ++r) results.push_back(r);
    for (long long r : {static_cast<long long>(family.known.size()), 99LL, -1LL}) results.push_back(r);
    for (long long result : results) {
      bool const known = result >= 0 && result < static_cast<long long>(family.known.size());
      StderrCapture err;
      std::error_code const got = family.map(result);
      std::string const log = err.Text();
      EXPECT_EQ(got, known ? family.known[result] : family.unknown) << family.name << " result " << result;
      // Results the driver lists are expected answers, not news.
      EXPECT_EQ(known, log.find("got unknown") == std::string::npos) << family.name << " result " << result << log;
    }
  }
}

// The ATT status of a read or write answer keeps its number; past the last
// one it reads as the unknown status.
TEST(DriverResults, att_statuses_keep_their_number_up_to_the_unknown_one) {
  EXPECT_EQ(ToGattProtoError(0), std::error_code());
  for (long long status = 1; status <= 24; ++status) {
    EXPECT_EQ(ToGattProtoError(status), std::error_code(static_cast<int>(status), GetGattProtoCategory())) << status;
  }
  StderrCapture err;
  for (long long status : {25LL, 300LL, -1LL}) {
    EXPECT_EQ(ToGattProtoError(status), std::error_code(24, GetGattProtoCategory())) << status;
  }
  EXPECT_NE(err.Text().find("DeviceAdapterC got unknown GATTC proto error [25]"), std::string::npos);
}

}  // namespace
}  // namespace qorv::bt_drivers
