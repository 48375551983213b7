// The GATT client actions and their event over the controller model on a
// scripted device, through the real server and real sockets: the readers of
// the discovered database, the refusals that send nothing to the peer, and
// the answers of completed operations.
#include "api_fixture.h"

#include "bt_drivers/error.h"
#include "scripted_device.h"

namespace qorv {
namespace {

using namespace api_test;
using bt_drivers::Device;
using bluetooth_test::ScriptedConnection;
using bluetooth_test::ScriptedGattc;
namespace gatt = bt_drivers::gatt;
namespace de = bt_drivers::error;

// A 128-bit uuid; gattcServiceGet must return it exactly as written.
constexpr char const* kCustomUuid = "0000abcd-1234-5678-9abc-def012345678";

Device::Capabilities GattcCapabilities() {
  auto caps = bluetooth_test::FullCapabilities();
  // Full capabilities with the GATT client, offset writes and write commands turned on; single
  // tests switch some of them off again.
  caps.gattCli = caps.gattClientCharWriteWithOffset = caps.gattClientCharWriteNoResponse =
      caps.gattClientDescWriteWithOffset = true;
  return caps;
}

class GattcActionsTest : public ActiveSessionTest {
 protected:
  // Client "a" owns an opened connection on an ATT MTU of 23; "b" is
  // another client.
  void Open(Device::Capabilities const& caps = GattcCapabilities()) {
    Start(2, 1, caps);
    a = &Active("a");
    b = &Active("b");
    // The session that opens the connection owns it; b's requests on it are refused.
    Answer const opened = Call(*a, "connOpen", {{"addr", Peer("c0ffee000001")}});
    ASSERT_EQ(0, opened.code) << opened.text;
    handle = opened.body["connHandle"];
    ASSERT_TRUE(WaitEvents(*a, "connOpened", 1));
    // The cast assumes the scripted device creates ScriptedConnection objects for its links.
    link = static_cast<ScriptedConnection*>(iface->FindConnection(handle)->GetDeviceConnection().get());
    // An ATT MTU of 23 leaves 20 bytes for a write command, the limit that the refused rows test.
    link->MtuExchanged(23);
  }
  // The link's scripted client records each request passed to the peer in calls and holds the
  // discovered profile.
  ScriptedGattc& Gattc() { return link->Client(); }
  // Adds the opened connection's handle to a payload. For example, {{"handle", 3}} becomes
  // {{"handle", 3}, {"connHandle", handle}}.
  Json On(Json payload) {
    payload["connHandle"] = handle;
    return payload;
  }

  // Service 1 is empty; 10 includes 20 and has characteristics 12 (with
  // descriptor 13) and 15; 20 has characteristic 22.
  void Discovered() {
    auto& profile = Gattc().GetProfile();
    // Service 1 has no characteristics or included services, so gattcServiceGet returns only its
    // uuid.
    profile.GetRoot()->AddService(1, gatt::Uuid("1800"));
    auto custom = profile.GetRoot()->AddService(10, gatt::Uuid(kCustomUuid));
    auto heart = custom->AddCharacteristic(12, gatt::Uuid("2a37"));
    heart->AddProperties({gatt::Characteristic::Property::Notify, gatt::Characteristic::Property::Read});
    heart->AddPermissions(gatt::AttributePermission::Read);
    heart->AddDescriptor(13, gatt::Uuid("2902"))
        ->AddPermissions({gatt::AttributePermission::Write, gatt::AttributePermission::Read});
    custom->AddCharacteristic(15, gatt::Uuid("2a38"));
    // Service 20 is added under 10: it shows in 10's includedServices, and its own answer has
    // parentHandles {10}.
    custom->AddService(20, gatt::Uuid("180f"))->AddCharacteristic(22, gatt::Uuid("2a19"));
  }

  Client* a = nullptr;
  Client* b = nullptr;
  std::uint16_t handle = 0;
  ScriptedConnection* link = nullptr;
};

// One expected answer per request; the body defaults to an empty object, so refusals are also
// checked for an empty body.
struct Row {
  Client* client;
  std::string action;
  Json payload;
  int code;
  std::string text;
  Json body = Json::object();
};

TEST_F(GattcActionsTest, readers_answer_the_discovered_database_by_kind) {
  Open();
  // Before discovery the list is an empty array, not an error.
  EXPECT_EQ(Json::array(), Call(*a, "gattcPrimaryServicesGet", On({})).body);
  Discovered();
  // Handles are looked up by kind: a characteristic handle given to gattcServiceGet is unknown.
  // 4294967296 is one past the largest 32-bit value and gets its own text. The last two rows show
  // the owner check and an unknown connection.
  std::vector<Row> const rows = {
      {a, "gattcPrimaryServicesGet", On({}), 0, "", {1, 10}},
      {a, "gattcServiceGet", On({{"handle", 1}}), 0, "", {{"uuid", "1800"}}},
      {a, "gattcServiceGet", On({{"handle", 10}}), 0, "",
       {{"uuid", kCustomUuid}, {"includedServices", {20}}, {"includedChars", {12, 15}}}},
      {a, "gattcServiceGet", On({{"handle", 20}}), 0, "",
       {{"uuid", "180f"}, {"includedChars", {22}}, {"parentHandles", {10}}}},
      {a, "gattcCharGet", On({{"handle", 12}}), 0, "",
       {{"uuid", "2a37"},
        {"parentHandle", 10},
        {"properties", {"read", "notify"}},
        {"permissions", {"read"}},
        {"includedDescriptors", {13}}}},
      {a, "gattcCharGet", On({{"handle", 15}}), 0, "",
       {{"uuid", "2a38"}, {"parentHandle", 10}, {"properties", Json::array()}, {"permissions", Json::array()}}},
      {a, "gattcDescGet", On({{"handle", 13}}), 0, "",
       {{"uuid", "2902"}, {"parentHandle", 12}, {"permissions", {"read", "write"}}}},
      // Lookups are by kind; the root is no service of the peer's.
      {a, "gattcServiceGet", On({{"handle", 12}}), 31, "Unknown handle", Json::object()},
      {a, "gattcServiceGet", On({{"handle", 0}}), 31, "Unknown handle", Json::object()},
      {a, "gattcCharGet", On({{"handle", 13}}), 31, "Unknown handle", Json::object()},
      {a, "gattcDescGet", On({{"handle", 12}}), 31, "Unknown handle", Json::object()},
      {a, "gattcDescGet", On({{"handle", 99}}), 31, "Unknown handle", Json::object()},
      {a, "gattcCharGet", On({{"handle", 4294967296}}), 31,
       "Unknown handle: Attribute handle can't be greater then 4294967295", Json::object()},
      {a, "gattcServiceGet", On({}), 5, "Invalid payload: Missing attribute handle", Json::object()},
      {b, "gattcPrimaryServicesGet", On({}), 3,
       "Unavailable action: Only owner of connection is permitted to perform this operation", Json::object()},
      {a, "gattcPrimaryServicesGet", {{"connHandle", 9}}, 18, "Unknown connection handle", Json::object()},
  };
  for (auto const& row : rows) {
    Answer const answer = Call(*row.client, row.action, row.payload);
    EXPECT_EQ(std::make_tuple(row.code, row.text, row.body), std::make_tuple(answer.code, answer.text, answer.body))
        << row.action << " " << row.payload;
  }
  // Every reader answered from the stored profile without passing a request to the peer.
  EXPECT_TRUE(Gattc().calls.empty());
}

TEST_F(GattcActionsTest, refused_requests_send_nothing_to_the_peer) {
  Open();
  // 42 hex characters make 21 bytes, one more than the 20 a write command may carry at MTU 23.
  std::string const hex21(42, 'a');
  // Rows with only this prefix check that the text starts with it and goes on, whatever the
  // parser's message.
  std::string const prefix = "Invalid payload: Failed to parse data HEX string: ";
  // Offsets: a read at 513 is refused while 512 passes; a write at 511 with 2 bytes ends at 513
  // and is refused, and 4294967295 plus 2 bytes is refused rather than wrapping. A command with 20
  // bytes at offset 2 still fails the MTU limit. For maxLen -1 and responseNeeded "yes", only the
  // code is checked.
  std::vector<Row> const rows = {
      {b, "gattcCharValueRead", On({{"handle", 3}}), 3,
       "Unavailable action: Only owner of connection is permitted to perform this operation"},
      {b, "gattcDbUpdate", On({}), 3, "Unavailable action: Only owner of connection is permitted to perform this operation"},
      {a, "gattcCharValueWrite", {{"handle", 3}}, 5, "Invalid payload: Missing connection handle"},
      {a, "gattcCharValueRead", On({{"handle", 3}, {"offset", 513}}), 19, "Bad attribute value size"},
      {a, "gattcDescValueRead", On({{"handle", 3}, {"offset", 513}}), 19, "Bad attribute value size"},
      {a, "gattcCharValueRead", On({{"handle", 3}, {"maxLen", -1}}), 5, ""},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"data", "0g"}}), 5,
       prefix + "FromHexString: Got non-hexadecimal value"},
      {a, "gattcDescValueWrite", On({{"handle", 3}, {"data", "012"}}), 5, prefix + "FromHexString: Invalid input size"},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"data", 5}}), 5, prefix},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"responseNeeded", "yes"}}), 5, ""},
      // offset + length is not allowed to wrap past the limit.
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"offset", 4294967295u}, {"data", "0102"}}), 19,
       "Bad attribute value size"},
      {a, "gattcDescValueWrite", On({{"handle", 3}, {"offset", 4294967295u}, {"data", "0102"}}), 19,
       "Bad attribute value size"},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"offset", 511}, {"data", "0102"}}), 19,
       "Bad attribute value size"},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"responseNeeded", false}, {"data", hex21}}), 20,
       "Exceeded MTU (-3) size limit"},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"responseNeeded", false}, {"offset", 2}, {"data", hex21.substr(2)}}),
       20, "Exceeded MTU (-3) size limit"},
      {a, "gattcCharValueNotifyConfirm", On({}), 5, "Invalid payload: Missing attribute handle"},
  };
  for (auto const& row : rows) {
    Answer const answer = Call(*row.client, row.action, row.payload);
    EXPECT_EQ(row.code, answer.code) << row.action << " " << row.payload;
    // An empty expected text means only the code is checked.
    if (row.text.empty()) continue;
    if (row.text == prefix) {
      EXPECT_EQ(0u, answer.text.rfind(prefix, 0)) << answer.text;
      EXPECT_GT(answer.text.size(), prefix.size());
    } else {
      EXPECT_EQ(row.text, answer.text) << row.action << " " << row.payload;
    }
  }
  // No refused request reached the scripted client.
  EXPECT_TRUE(Gattc().calls.empty());
}

TEST_F(GattcActionsTest, capabilities_gate_offsets_and_write_commands) {
  auto caps = GattcCapabilities();
  // Offset writes and write commands are switched off, and the read limit drops to 100.
  caps.gattClientCharWriteWithOffset = caps.gattClientCharWriteNoResponse = caps.gattClientDescWriteWithOffset = false;
  caps.maxGattClientCharValueLen = 100;
  Open(caps);
  std::vector<Row> const rows = {
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"offset", 1}}), 9, "Unsupported offset value"},
      {a, "gattcDescValueWrite", On({{"handle", 3}, {"offset", 1}}), 9, "Unsupported offset value"},
      {a, "gattcCharValueWrite", On({{"handle", 3}, {"responseNeeded", false}}), 10, "Unsupported writing type"},
      {a, "gattcCharValueRead", On({{"handle", 3}, {"offset", 101}}), 19, "Bad attribute value size"},
  };
  for (auto const& row : rows) {
    Answer const answer = Call(*row.client, row.action, row.payload);
    EXPECT_EQ(std::make_pair(row.code, row.text), std::make_pair(answer.code, answer.text)) << row.action;
  }
  EXPECT_TRUE(Gattc().calls.empty());
  // A read at the limit is passed on.
  a->Send("gattcCharValueRead", On({{"handle", 3}, {"offset", 100}}));
  ASSERT_TRUE(RunUntil([&] { return Gattc().calls.size() == 1; }));
  // The recorded call reads as handle, offset and maxLen; maxLen is 0 when the payload has none.
  EXPECT_EQ("read char 3 100 0", Gattc().calls[0].what);
}

TEST_F(GattcActionsTest, every_action_needs_a_gatt_client) {
  auto caps = GattcCapabilities();
  caps.gattCli = false;
  Open(caps);
  // Every one of the ten actions is refused with code 2 while gattCli is off, before any payload
  // check.
  for (char const* action : {"gattcDbUpdate", "gattcPrimaryServicesGet", "gattcServiceGet", "gattcCharGet",
                             "gattcDescGet", "gattcCharValueRead", "gattcDescValueRead", "gattcCharValueWrite",
                             "gattcDescValueWrite", "gattcCharValueNotifyConfirm"}) {
    Answer const answer = Call(*a, action, On({{"handle", 3}}));
    EXPECT_EQ(std::make_pair(2, std::string("Unsupported action")), std::make_pair(answer.code, answer.text))
        << action;
  }
  // Nor are indications followed.
  Gattc().PeerNotifies(3, {1}, true);
  Settle();
  EXPECT_TRUE(a->Events("gattsCharValueNotify").empty());
}

TEST_F(GattcActionsTest, completed_operations_answer_their_own_requests) {
  Open();
  auto const attError = std::error_code(de::GattProtoError::ReadNotPermitted);
  auto const unknownHandle = std::error_code(de::GattcError::UnknownHandle);
  auto const aborted = std::error_code(de::GattcError::Aborted);
  // 40 hex characters make 20 bytes, exactly what a write command at MTU 23 may carry.
  std::string const hex20(40, 'b');
  struct Op {
    std::string action;
    Json payload;
    std::string call;
    std::error_code result;
    int code;
    std::string text;
    Json body;
  };
  // Each op gives its request, the call the scripted client must record, the result the test
  // completes it with, and the expected answer. The write with null data is recorded with empty
  // data, which leaves two spaces in its call text.
  std::vector<Op> const ops = {
      {"gattcDbUpdate", On({}), "sync", {}, 0, "", Json::object()},
      {"gattcDbUpdate", On({}), "sync", aborted, 44, "Bad gatt state: 2: " + aborted.message(), Json::object()},
      {"gattcCharValueRead", On({{"handle", 3}, {"offset", 512}, {"maxLen", 7}}), "read char 3 512 7", {}, 0, "",
       {{"data", "ab01"}, {"offset", 512}, {"status", "success"}}},
      {"gattcDescValueRead", On({{"handle", 13}}), "read desc 13 0 0", attError, 21,
       "GATT read operation is not permitted", {{"status", "readNotPermitted"}}},
      {"gattcCharValueWrite", On({{"handle", 3}, {"offset", 510}, {"data", "0102"}}), "write char 3 0102 510 response",
       {}, 0, "", {{"status", "success"}}},
      {"gattcCharValueWrite", On({{"handle", 3}, {"data", nullptr}}), "write char 3  0 response", unknownHandle, 31,
       "Unknown handle: 3: " + unknownHandle.message(), Json::object()},
      {"gattcCharValueWrite", On({{"handle", 3}, {"responseNeeded", false}, {"data", hex20}}),
       "write char 3 " + hex20 + " 0 command", {}, 0, "", {{"status", "success"}}},
      {"gattcDescValueWrite", On({{"handle", 13}, {"offset", 1}, {"data", "00"}}), "write desc 13 00 1",
       de::GattProtoError::WriteNotPermitted, 21, "GATT write operation is not permitted",
       {{"status", "writeNotPermitted"}}},
      {"gattcCharValueNotifyConfirm", On({{"handle", 3}}), "confirm 3", {}, 0, "", Json::object()},
  };
  // All sent before any completes: each answers its own request.
  std::vector<std::shared_ptr<Answer>> answers;
  // All requests are sent before any completes, so several stay pending at once.
  for (auto const& op : ops) answers.push_back(a->Send(op.action, op.payload));
  // Waits until every request has reached the scripted client, in the order sent.
  ASSERT_TRUE(RunUntil([&] { return Gattc().calls.size() == ops.size(); }));
  // Completion runs from the last op to the first, so an answer that went to the oldest pending
  // request instead of its own would fail.
  for (std::size_t i = ops.size(); i-- > 0;) {
    auto const& op = ops[i];
    auto const& call = Gattc().calls[i];
    EXPECT_EQ(op.call, call.what);
    // Reads complete through read with data {0xab, 0x01} and offset 512, which the successful read
    // answers as "ab01"; the other calls complete through done.
    if (call.read) call.read({0xab, 0x01}, 512, op.result);
    if (call.done) call.done(op.result);
    ASSERT_TRUE(RunUntil([&] { return answers[i]->code >= 0; })) << op.action;
    EXPECT_EQ(std::make_tuple(op.code, op.text, op.body),
              std::make_tuple(answers[i]->code, answers[i]->text, answers[i]->body))
        << op.action << " " << op.payload;
  }
}

TEST_F(GattcActionsTest, notifications_reach_only_the_session_that_opened_the_connection) {
  Open();
  // The last argument picks the type: true gives "indication", false gives "notification", and
  // empty data gives "".
  Gattc().PeerNotifies(3, {0x01, 0xfe}, true);
  Gattc().PeerNotifies(4, {}, false);
  ASSERT_TRUE(WaitEvents(*a, "gattsCharValueNotify", 2));
  EXPECT_EQ((std::vector<Json>{{{"connHandle", handle}, {"handle", 3}, {"type", "indication"}, {"data", "01fe"}},
                               {{"connHandle", handle}, {"handle", 4}, {"type", "notification"}, {"data", ""}}}),
            a->Events("gattsCharValueNotify"));
  // A round trip through b's session: anything sent to it before has come.
  Call(*b, "connsGet", Json::object());
  EXPECT_TRUE(b->Events("gattsCharValueNotify").empty());

  // Once the session has ended, the link's notifications go nowhere.
  auto const keep = iface->FindConnection(handle)->GetDeviceConnection();
  clients.erase(clients.begin());
  Settle();
  // A notification with no session left must reach no client; the test checks only that this goes
  // through without failing.
  Gattc().PeerNotifies(3, {0x02}, false);
  Settle();
}

}  // namespace
}  // namespace qorv
