// The GATT server database against a scripted daemon: editing requests,
// the sync walk and its passes, update notifications, abort.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connection_gatts.h"
#include "gatts_impl.h"
#include "scripted_daemon.h"

namespace {

using json = nlohmann::json;
using exchange = std::shared_ptr<qorv::wrox4::exchange_ctx>;
namespace error = tavric::error;

// Decodes the request payload an exchange carries into JSON, so handlers and checks see the body
// the library sent.
json BodyOf(exchange const& x) { return qorv::kelvo_part_payload::from_bytes<json>(x->msg.payload.get_data()); }

// Answers with success and the given body as payload.
void Answer(exchange const& x, json const& body) {
  x->respond(qorv::wrox4::resp_msg(qorv::wrox4_utils::payload(body)));
}
// Answers with an API error code and an empty object as payload, so the library sees only the code
// and the text.
void Fail(exchange const& x, int code) {
  x->respond(qorv::wrox4::resp_msg(code, "failed", qorv::wrox4_utils::payload(json::object())));
}

// The daemon's database: what its four query actions answer, by handle.
// An entry of "fail" answers that API error code instead.
struct Database : State {
  // Registers one handler for each of the 14 query and editing actions. Each request is recorded
  // with its decoded body before it is answered, so a test can check what was sent even when the
  // answer is held back.
  void SetUp() override {
    State::SetUp();
    for (char const* action : {"gattsPrimaryServicesGet", "gattsServiceGet", "gattsCharGet", "gattsDescGet",
                               "gattsServiceAdd", "gattsServiceRemove", "gattsServiceReferenceAdd",
                               "gattsServiceReferenceRemove", "gattsServiceEnable", "gattsServiceDisable",
                               "gattsCharAdd", "gattsCharRemove", "gattsDescAdd", "gattsDescRemove"}) {
      std::string const name = action;
      daemon->set_req_handler(name, [this, name](exchange const& x) {
        json const body = BodyOf(x);
        requests.push_back({name, body});
        // With silent set the exchange stays unanswered in held, and the pass waits until the test
        // answers it through answer_held or Fail.
        if (silent) {
          held.emplace_back(name, x);
          return;
        }
        answer(name, body, x);
      });
    }
  }

  // Picks the answer by action. The listing returns primary, and the four query tables look up the
  // body's handle. Any other action is an edit and answers edit_reply, or fails with edit_error.
  void answer(std::string const& name, json const& body, exchange const& x) {
    if (name == "gattsPrimaryServicesGet") {
      Answer(x, primary);
      return;
    }
    auto const table = db.find(name);
    if (table != db.end()) {
      auto const entry = table->second.find(body.at("handle").get<unsigned>());
      // A handle absent from its table answers code 31; the sync test uses this for characteristic
      // 9, listed by service 5 but missing here.
      if (entry == table->second.end()) return Fail(x, 31);  // "Unknown handle"
      // An entry holding "fail" answers that code instead, which lets a test break one node of the
      // walk.
      if (entry->second.contains("fail")) return Fail(x, entry->second["fail"].get<int>());
      return Answer(x, entry->second);
    }
    // Edits fail with edit_error when it is non-zero; otherwise they answer edit_reply, whose
    // handle the add calls report.
    if (edit_error) return Fail(x, edit_error);
    Answer(x, edit_reply);
  }

  // Calls the controller's reset with an ignored result, connects and pumps, and requires the
  // enabled state. It then clears the requests start-up sent, so a test counts only its own. A
  // failed ASSERT leaves only this helper, not the calling test.
  void enable() {
    ctrl->reset([](std::error_code const&) {});
    connect_and_pump();
    ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
    requests.clear();
  }
  tavric::bt_ctrl::gatts& gatts() { return ctrl->get_gatts(); }
  // Counts recorded requests of one action; each comparison adds 0 or 1.
  int count(std::string const& action) const {
    int n = 0;
    for (auto const& r : requests) n += r.first == action;
    return n;
  }

  // The tree as text: services with their flag, characteristics with
  // properties and permissions, descriptors; children in handle order.
  static std::string draw(tavric::gatt::service const& s, std::string const& indent) {
    // Characteristics and child services share one map keyed by handle, so they print interleaved
    // in handle order whatever order the containers yield. Handles are unique in a profile, so no
    // entry overwrites another.
    std::map<unsigned, std::string> parts;
    for (auto const* c : s.get_characteristics()) {
      // A characteristic line gives its handle, short uuid, properties, a bar, then permissions;
      // its descriptors follow one space deeper, also in handle order.
      std::string line = indent + " char " + std::to_string(c->get_handle()) + " " + c->get_uuid().to_string(false);
      for (auto p : c->get_properties()) line += " " + tavric::gatt::characteristic::to_string(p);
      line += " |";
      for (auto p : c->get_permissions()) line += " " + tavric::gatt::to_string(p);
      line += "\n";
      std::map<unsigned, std::string> descs;
      for (auto const* d : c->get_descriptors()) {
        std::string dl = indent + "  desc " + std::to_string(d->get_handle()) + " " + d->get_uuid().to_string(false);
        for (auto p : d->get_permissions()) dl += " " + tavric::gatt::to_string(p);
        descs[d->get_handle()] = dl + "\n";
      }
      for (auto const& [h, t] : descs) line += t;
      parts[c->get_handle()] = line;
    }
    for (auto const* child : s.get_childs()) {
      // A child service prints with its on/off flag and then its own subtree one space deeper, so
      // a shared service prints under every parent, as service 3 does in kTree.
      parts[child->get_handle()] = indent + " svc " + std::to_string(child->get_handle()) + " " +
                                   child->get_uuid().to_string(false) + (child->is_enabled() ? " on" : " off") +
                                   "\n" + draw(*child, indent + " ");
    }
    std::string text;
    for (auto const& [h, t] : parts) text += t;
    return text;
  }
  // The root's own flag comes first: "root on" after a successful sync, "root off" once the
  // profile has been emptied.
  std::string drawn() const {
    auto const& root = ctrl->get_gatts().get_profile().get_root();
    return std::string(root.is_enabled() ? "root on\n" : "root off\n") + draw(root, "");
  }

  std::vector<std::pair<std::string, json>> requests;
  bool silent = false;
  // Exchanges kept unanswered while silent, with their action names, in arrival order.
  std::vector<std::pair<std::string, exchange>> held;

  // Answers what the daemon held back, then lets everything run.
  void answer_held() {
    silent = false;
    // held is moved out and cleared first, so the answers run over a fixed list. clear() is needed
    // because a moved-from vector is only valid, not guaranteed empty.
    auto const taken = std::move(held);
    held.clear();
    for (auto const& [name, x] : taken) answer(name, BodyOf(x), x);
    pump();
  }
  // Primary services are 1 and 5. Service 3 is included by both. Characteristic 9 is listed by 5
  // but has no table entry, and service 3 lists no children.
  json primary = json::array({1, 5});
  std::map<std::string, std::map<unsigned, json>> db = {
      {"gattsServiceGet",
       {{1, {{"uuid", "180f"}, {"enabled", true}, {"includedServices", {3}}, {"includedChars", {2}}}},
        {3, {{"uuid", "12345678-1234-5678-1234-56789abcdef0"}, {"enabled", false}}},
        {5, {{"uuid", "1811"}, {"enabled", true}, {"includedServices", {3}}, {"includedChars", {6, 9}}}}}},
      {"gattsCharGet",
       {{2, {{"uuid", "2a19"}, {"permissions", {"read"}}, {"properties", {"read", "notify"}},
             {"includedDescriptors", {4}}}},
        {6, {{"uuid", "2a46"}, {"permissions", {"read", "write"}}, {"properties", {"write", "indicate"}}}}}},
      {"gattsDescGet", {{4, {{"uuid", "2902"}, {"permissions", {"read", "write"}}}}}},
  };
  int edit_error = 0;
  // The handle edits answer with; one variant swaps in the string "40" to show add calls reject a
  // handle of the wrong type.
  json edit_reply = {{"handle", 40}};
};

// The tree one successful sync builds from the tables above, as drawn() prints it: service 3
// appears under both 1 and 5, and characteristic 9 is absent.
std::string const kTree =
    "root on\n"
    " svc 1 180f on\n"
    "  char 2 2a19 read notify | read\n"
    "   desc 4 2902 read write\n"
    "  svc 3 12345678-1234-5678-1234-56789abcdef0 off\n"
    " svc 5 1811 on\n"
    "  svc 3 12345678-1234-5678-1234-56789abcdef0 off\n"
    "  char 6 2a46 write indicate | read write\n";

TEST_F(Database, editing_requests_carry_their_bodies_and_report_the_answer) {
  using property = tavric::gatt::characteristic::property;
  using perm = tavric::gatt::attribute_permission;
  // A 16-bit uuid; every request sends it in the full 128-bit form given below.
  tavric::gatt::uuid const battery("180f");
  std::string const full = "0000180f-0000-1000-8000-00805f9b34fb";
  enable();
  // What a callback received. called tells whether it ran at all, since a zero handle and an empty
  // code are valid results too.
  struct result {
    unsigned handle;
    std::error_code code;
    bool called = false;
  };
  using op = std::function<tavric::utils::link(result&)>;
  // Adapters that fill a result from the two callback shapes, status only or handle and status.
  auto const plain = [](result& r) {
    return [&r](std::error_code const& e) { r = {0, e, true}; };
  };
  auto const with_handle = [](result& r) {
    return [&r](unsigned h, std::error_code const& e) { r = {h, e, true}; };
  };
  struct row {
    char const* what;
    op call;
    char const* action;
    json body;
  };
  // Each row gives a label, the call, the action it must send and the exact body. A primary
  // service sends no parentHandle, and enable and disable send the same body to two actions.
  // Properties and permissions go out read first, before notify and before write, whatever order
  // the call lists them.
  std::vector<row> const rows = {
      {"primary service", [&](result& r) { return gatts().add_service(battery, true, std::nullopt, with_handle(r)); },
       "gattsServiceAdd", {{"uuid", full}, {"enabled", true}}},
      {"included service", [&](result& r) { return gatts().add_service(battery, false, 7u, with_handle(r)); },
       "gattsServiceAdd", {{"uuid", full}, {"enabled", false}, {"parentHandle", 7}}},
      {"del service", [&](result& r) { return gatts().del_service(7, plain(r)); }, "gattsServiceRemove",
       {{"handle", 7}}},
      {"add ref", [&](result& r) { return gatts().add_service_reference(3, 7, plain(r)); }, "gattsServiceReferenceAdd",
       {{"handle", 3}, {"parentHandle", 7}}},
      {"del ref", [&](result& r) { return gatts().del_service_reference(3, 7, plain(r)); },
       "gattsServiceReferenceRemove", {{"handle", 3}, {"parentHandle", 7}}},
      {"enable", [&](result& r) { return gatts().enable_service(7, true, plain(r)); }, "gattsServiceEnable",
       {{"handle", 7}}},
      {"disable", [&](result& r) { return gatts().enable_service(7, false, plain(r)); }, "gattsServiceDisable",
       {{"handle", 7}}},
      {"characteristic",
       [&](result& r) {
         return gatts().add_characteristic(tavric::gatt::uuid("2a19"), {property::notify, property::read}, {perm::read},
                                           7, with_handle(r));
       },
       "gattsCharAdd",
       {{"parentHandle", 7},
        {"uuid", "00002a19-0000-1000-8000-00805f9b34fb"},
        {"properties", {"read", "notify"}},
        {"permissions", {"read"}}}},
      {"del characteristic", [&](result& r) { return gatts().del_characteristic(8, plain(r)); }, "gattsCharRemove",
       {{"handle", 8}}},
      {"descriptor",
       [&](result& r) {
         return gatts().add_descriptor(tavric::gatt::uuid("2902"), {perm::write, perm::read}, 8, with_handle(r));
       },
       "gattsDescAdd",
       {{"parentHandle", 8}, {"uuid", "00002902-0000-1000-8000-00805f9b34fb"}, {"permissions", {"read", "write"}}}},
      {"del descriptor", [&](result& r) { return gatts().del_descriptor(9, plain(r)); }, "gattsDescRemove",
       {{"handle", 9}}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    // Adds are the actions naming Add but not Reference; only they return a handle, so only they
    // get the third variant.
    bool const adds = std::string(row.action).find("Add") != std::string::npos &&
                      std::string(row.action).find("Reference") == std::string::npos;
    // Success, an error answer, and (adds only) a success without a handle.
    for (int variant = 0; variant < (adds ? 3 : 2); ++variant) {
      requests.clear();
      // Variant 1 answers code 22, mapped to driver_failure. Variant 2 answers success with the
      // handle as the string "40", which the add calls report as internal_failure with handle 0.
      edit_error = variant == 1 ? 22 : 0;  // "Driver failure"
      edit_reply = variant == 2 ? json{{"handle", "40"}} : json{{"handle", 40}};
      result r;
      auto const link = row.call(r);
      // No callback runs inside the call; results arrive only once the loop runs.
      EXPECT_FALSE(r.called);
      pump();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].first, row.action);
      EXPECT_EQ(requests[0].second, row.body);
      ASSERT_TRUE(r.called);
      if (variant == 0) {
        EXPECT_FALSE(r.code) << r.code.message();
        // On success adds pass on the answered handle 40; the other calls report 0.
        EXPECT_EQ(r.handle, adds ? 40u : 0u);
      } else if (variant == 1) {
        EXPECT_EQ(r.code, error::bt_ctrl::driver_failure);
        EXPECT_EQ(r.handle, 0u);
      } else {
        EXPECT_EQ(r.code, error::bt_ctrl::internal_failure);
        EXPECT_EQ(r.handle, 0u);
      }
    }
  }
  // Editing leaves the local copy alone until the next sync.
  EXPECT_TRUE(gatts().get_profile().get_root().get_childs().empty());
  // Error answers end only their request; the session stays connected.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
}

TEST_F(Database, requests_outside_enabled_or_without_the_gatt_server_are_refused_later_and_send_nothing) {
  struct row {
    char const* what;
    bool enable;
    std::error_code expected;
  } const rows[] = {
      {"disabled", false, error::bt_ctrl::inappropriate_state},
      {"no gattSrv", true, error::bt_ctrl::unsupported_functionality},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    // The second row clears the gattSrv capability of every interface in the start reply before
    // enabling, so the controller comes up without a GATT server; the first row runs while the
    // controller is still disabled.
    if (r.enable) {
      for (auto& [name, iface] : start_reply["ifs"].items()) iface["caps"]["gattSrv"] = false;
      enable();
    }
    std::vector<std::error_code> codes;
    std::vector<unsigned> handles;
    auto const l1 = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
    auto const l2 = gatts().add_service(tavric::gatt::uuid("180f"), true, std::nullopt,
                                        [&](unsigned h, std::error_code const& e) {
                                          handles.push_back(h);
                                          codes.push_back(e);
                                        });
    auto const l3 = gatts().enable_service(1, false, [&](std::error_code const& e) { codes.push_back(e); });
    // Refusals are not reported inside the calls; they wait for the loop like any answer.
    EXPECT_TRUE(codes.empty());
    pump();
    EXPECT_EQ(codes, (std::vector<std::error_code>(3, r.expected)));
    // The refused add still reports a handle, 0.
    EXPECT_EQ(handles, (std::vector<unsigned>{0}));
    // Neither case sends anything to the daemon.
    EXPECT_TRUE(requests.empty());
  }
}

TEST_F(Database, sync_walks_the_database_and_swaps_in_the_whole_tree) {
  enable();
  // Held as a reference across the sync to show the same profile object is filled in place.
  auto const& profile = gatts().get_profile();
  // The characteristic 9 vanished between the listing and its query.
  std::vector<std::error_code> codes;
  // One pass sends the listing, then a query for every service, characteristic and descriptor
  // reached from it; characteristic 9 answers unknown handle and is skipped without failing the
  // pass.
  auto const link = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
  pump();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_FALSE(codes[0]) << codes[0].message();
  EXPECT_EQ(drawn(), kTree);
  // The same object holds the new tree; service 3 was asked about once
  // per including service, its node is shared.
  EXPECT_EQ(&profile, &gatts().get_profile());
  // Four service queries: 1 and 5 from the listing, and 3 once under each of them. Three
  // characteristic queries: 2, 6 and the missing 9.
  EXPECT_EQ(count("gattsServiceGet"), 4);
  EXPECT_EQ(count("gattsCharGet"), 3);
  // The two queries of service 3 end in one node with both parents, not two copies.
  EXPECT_EQ(profile.find_service(3)->get_parents().size(), 2u);

  // An empty database, then one whose listing is not an array: only the
  // enabled root.
  for (json const& listing : {json::array(), json{{"x", 1}}}) {
    // A listing that is not an array counts as empty rather than failing the pass.
    primary = listing;
    auto const again = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
    pump();
    EXPECT_FALSE(codes.back());
    EXPECT_EQ(drawn(), "root on\n");
  }
}

TEST_F(Database, a_failed_or_malformed_query_fails_the_pass_and_keeps_the_old_tree) {
  enable();
  auto const first = gatts().sync([](std::error_code const&) {});
  pump();
  ASSERT_EQ(drawn(), kTree);
  // Each row breaks one answer of the walk and names the code the sync must report. A refused
  // query passes on its mapped code: 23 as internal_failure, 44 as gatt::inappropriate_state. A
  // missing field, a wrong type, an unknown property name or a non-array list all give
  // internal_failure.
  struct row {
    char const* what;
    std::function<void(Database&)> change;
    std::error_code expected;
  } const rows[] = {
      {"service query refused", [](Database& d) { d.primary = json::array({1, 99}); d.db["gattsServiceGet"][99] = {{"fail", 23}}; },
       error::bt_ctrl::internal_failure},
      {"characteristic query refused", [](Database& d) { d.db["gattsCharGet"][6] = {{"fail", 44}}; },
       error::gatt::inappropriate_state},
      {"uuid missing", [](Database& d) { d.db["gattsServiceGet"][3].erase("uuid"); }, error::bt_ctrl::internal_failure},
      {"enabled not a boolean", [](Database& d) { d.db["gattsServiceGet"][5]["enabled"] = 1; },
       error::bt_ctrl::internal_failure},
      {"unknown property", [](Database& d) { d.db["gattsCharGet"][2]["properties"] = {"read", "fly"}; },
       error::bt_ctrl::internal_failure},
      {"permissions not an array", [](Database& d) { d.db["gattsDescGet"][4]["permissions"] = "read"; },
       error::bt_ctrl::internal_failure},
  };
  // The tables as the first sync saw them; each row starts from this copy and the original
  // listing, so the breaks don't pile up.
  auto const kept = db;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    db = kept;
    primary = json::array({1, 5});
    r.change(*this);
    std::vector<std::error_code> codes;
    auto const link = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
    pump();
    EXPECT_EQ(codes, (std::vector<std::error_code>{r.expected}));
    // A failed pass leaves the tree of the last successful one untouched.
    EXPECT_EQ(drawn(), kTree);
  }
  // The listing's own failure, and the session lives on throughout.
  daemon->set_req_handler("gattsPrimaryServicesGet", [](exchange const& x) { Fail(x, 23); });
  std::vector<std::error_code> codes;
  auto const link = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
  pump();
  EXPECT_EQ(codes, (std::vector<std::error_code>{error::bt_ctrl::internal_failure}));
  EXPECT_EQ(drawn(), kTree);
  // None of these failures closes the session.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
}

TEST_F(Database, syncs_during_a_pass_share_the_next_one_and_released_links_are_not_called) {
  enable();
  std::vector<std::string> calls;
  auto const record = [&](std::string name) {
    return [&calls, name](std::error_code const& e) { calls.push_back(name + (e ? " " + e.message() : " ok")); };
  };
  // Three in a row: the first starts a pass, the other two share the next.
  silent = true;
  // The first sync sends the listing and waits on it, because silent holds the answer back.
  auto const a = gatts().sync(record("a"));
  auto const b = gatts().sync(record("b"));
  tavric::utils::link c = gatts().sync(record("c"));
  pump();
  // One listing while the first pass waits: b and c queue for the next pass instead of starting
  // their own.
  EXPECT_EQ(count("gattsPrimaryServicesGet"), 1);
  // The first pass fails; the second pass succeeds.
  silent = false;
  // Failing the held listing with 23 ends the first pass with internal_failure for a alone. The
  // next pass then runs with answers flowing and serves b and c together.
  Fail(held.at(0).second, 23);
  held.clear();
  pump();
  EXPECT_EQ(count("gattsPrimaryServicesGet"), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a internal failure", "b ok", "c ok"}));
  EXPECT_EQ(drawn(), kTree);

  // A link released after a pass took its callback silences it; one
  // released before any pass took it starts no pass.
  calls.clear();
  requests.clear();
  silent = true;
  // d starts a pass and e waits for the next. Releasing d after its pass took the callback lets
  // that pass run but drops its report.
  tavric::utils::link d = gatts().sync(record("d"));
  tavric::utils::link e = gatts().sync(record("e"));
  d.release();
  answer_held();
  EXPECT_EQ(calls, (std::vector<std::string>{"e ok"}));
  // Two listings since requests was cleared: the one for d's pass, which still ran, and the one
  // for e's.
  EXPECT_EQ(count("gattsPrimaryServicesGet"), 2);
  silent = true;
  auto const g = gatts().sync(record("g"));
  tavric::utils::link h = gatts().sync(record("h"));
  // h is released while only waiting, so no further pass starts: three listings since the clear,
  // the third for g.
  h.release();
  answer_held();
  EXPECT_EQ(count("gattsPrimaryServicesGet"), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"e ok", "g ok"}));
}

TEST_F(Database, leaving_enabled_ends_the_pass_and_waiting_syncs_and_empties_the_profile) {
  enable();
  // A first sync fills the profile, so the later emptying can be seen.
  auto const first = gatts().sync([](std::error_code const&) {});
  pump();
  ASSERT_EQ(drawn(), kTree);
  silent = true;
  std::vector<std::error_code> codes;
  auto const a = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
  auto const b = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
  pump();
  // Leaving the enabled state ends the running pass and the waiting sync at once with
  // inappropriate_state, and empties the profile to a disabled root.
  daemon_event("ifStatusChanged", {{"status", "rebooting"}});
  EXPECT_EQ(codes, (std::vector<std::error_code>(2, error::bt_ctrl::inappropriate_state)));
  EXPECT_EQ(drawn(), "root off\n");
  // The late answers of the ended pass change nothing.
  answer_held();
  EXPECT_EQ(codes.size(), 2u);
  EXPECT_EQ(drawn(), "root off\n");

  // Destroying the controller ends a pass with "no instance".
  daemon_event("ifStatusChanged", {{"status", "enabled"}});
  ASSERT_EQ(ctrl->get_state(), bt_ctrl::state::enabled);
  codes.clear();
  silent = true;
  // A pass left waiting on its held listing.
  auto const c = gatts().sync([&](std::error_code const& e) { codes.push_back(e); });
  pump();
  // Destroying the controller reports no_instance to the waiting sync.
  ctrl.reset();
  EXPECT_EQ(codes, (std::vector<std::error_code>{error::bt_ctrl::no_instance}));
}

TEST_F(Database, database_updates_reach_subscribers_while_enabled_and_start_no_sync) {
  std::vector<std::set<unsigned>> updates;
  // Subscribed before enable; the subscription still delivers once the session is up.
  auto const link = gatts().notify_on_updated([&](std::set<unsigned> const& h) { updates.push_back(h); });
  enable();
  // Handles arrive as a set, so the repeated 7 collapses and {7, 3, 7} becomes {3, 7}. The event
  // starts no requests.
  daemon_event("gattsDbUpdated", {{"handles", {7, 3, 7}}});
  EXPECT_EQ(updates, (std::vector<std::set<unsigned>>{{3, 7}}));
  EXPECT_TRUE(requests.empty());
  // A malformed event fails its handler: the session closes.
  daemon_event("gattsDbUpdated", {{"handles", {"7"}}});
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
}

// A phone's link the daemon reported (handle 3, opened) and its GATT server.
struct ConnGatts : Database {
  // Adds recording handlers for the five answer and notification actions. Besides the decoded
  // body, each keeps the payload's raw text so tests can compare the bytes as sent. edit_error
  // refuses them just as it refuses edits.
  void SetUp() override {
    Database::SetUp();
    for (char const* action : {"gattsCharValueSetNotify", "gattsCharValueReadResponse", "gattsDescValueReadResponse",
                               "gattsCharValueWriteResponse", "gattsDescValueWriteResponse"}) {
      std::string const name = action;
      daemon->set_req_handler(name, [this, name](exchange const& x) {
        requests.push_back({name, BodyOf(x)});
        auto const& bytes = x->msg.payload.get_data();
        texts.emplace_back(bytes.begin(), bytes.end());
        if (edit_error) return Fail(x, edit_error);
        Answer(x, json::object());
      });
    }
    // Set before enable so the start-up connection query finds no connections; the only connection
    // is the one opened below.
    replies["connsGet"] = {{"maxConnections", 8}, {"connections", json::object()}};
    enable();
    // Keeps the connection the controller reports; the event below makes it the link with handle
    // 3.
    new_link = ctrl->notify_on_new_connection(
        [this](std::shared_ptr<bt_ctrl::connection const> const& c) { conn = c; });
    daemon_event("connOpened", {{"connHandle", 3}, {"connPhy", "1M"}, {"connMtu", 185}, {"connDirection", "incoming"}});
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->get_state(), bt_ctrl::connection::state::opened);
  }
  bt_ctrl::connection::gatts& server() { return conn->get_gatts(); }

  std::shared_ptr<bt_ctrl::connection const> conn;
  tavric::utils::scoped_link new_link;
  std::vector<std::string> calls;
  std::vector<std::string> texts;  // the requests' payloads as sent
};

TEST_F(ConnGatts, the_exact_handle_then_the_first_matching_filter_then_the_default_takes_a_request) {
  std::vector<unsigned> filtered;
  // A read handler records its name, handle and offset.
  auto const read = [this](std::string name) {
    return [this, name](unsigned h, unsigned offset) {
      calls.push_back(name + " " + std::to_string(h) + "@" + std::to_string(offset));
    };
  };
  // A filter records each handle it is asked about and accepts only its own set; the string
  // parameter is only a label.
  auto const accepts = [&filtered](std::set<unsigned> handles, std::string) {
    return [&filtered, handles](unsigned h) {
      filtered.push_back(h);
      return handles.count(h) != 0;
    };
  };
  // Four registrations: one exact handle, two filters in registration order, and a default.
  tavric::utils::scoped_link primary(server().set_characteristic_value_read_handler(42, read("primary")));
  tavric::utils::scoped_link first(server().set_characteristic_value_read_handler(accepts({42, 43, 44}, "first"),
                                                                                 read("first")));
  tavric::utils::scoped_link second(server().set_characteristic_value_read_handler(accepts({43, 45}, "second"),
                                                                                  read("second")));
  tavric::utils::scoped_link fallback(server().set_characteristic_value_read_handler(read("default")));
  // Per row: the handle read, the offset sent (null for none), the one handler call expected, and
  // the handles the filters were asked about. 42 matches its exact handler and no filter is asked.
  // 43 is taken by the first filter. 45 is asked of both filters and taken by the second. 46
  // passes both and falls to the default.
  struct row {
    unsigned handle;
    json offset;
    char const* call;
    std::vector<unsigned> filters_asked;
  } const rows[] = {
      {42, nullptr, "primary 42@0", {}},
      {43, 5, "first 43@5", {43}},
      {45, nullptr, "second 45@0", {45, 45}},
      {46, nullptr, "default 46@0", {46, 46}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.handle);
    calls.clear();
    filtered.clear();
    json body = {{"connHandle", 3}, {"handle", r.handle}};
    // A read without an offset reaches the handler with offset 0.
    if (!r.offset.is_null()) body["offset"] = r.offset;
    daemon_event("gattsCharValueRead", body);
    EXPECT_EQ(calls, (std::vector<std::string>{r.call}));
    EXPECT_EQ(filtered, r.filters_asked);
  }
  // Without a default nothing is called and nothing is answered; a
  // descriptor read has groups of its own.
  fallback.release();
  calls.clear();
  daemon_event("gattsCharValueRead", {{"connHandle", 3}, {"handle", 46}});
  daemon_event("gattsDescValueRead", {{"connHandle", 3}, {"handle", 42}});
  EXPECT_TRUE(calls.empty());
  // The characteristic handlers above, the exact one for 42 included, don't take a descriptor
  // read; and with no handler, no answer is sent either.
  EXPECT_TRUE(requests.empty());

  // Writes: the bytes, the offset and the response flag as the event gives
  // them (flag true when absent); descriptor writes the same without it.
  std::vector<std::string> writes;
  auto const cw = server().set_characteristic_value_write_handler(
      [&](unsigned h, std::vector<std::uint8_t> const& d, unsigned o, bool r) {
        writes.push_back("char " + std::to_string(h) + " " + tavric::misc::to_hex_string(d, "", true) + " " +
                         std::to_string(o) + (r ? " response" : " command"));
      });
  auto const dw = server().set_descriptor_value_write_handler(
      [&](unsigned h, std::vector<std::uint8_t> const& d, unsigned o) {
        writes.push_back("desc " + std::to_string(h) + " " + tavric::misc::to_hex_string(d, "", true) + " " +
                         std::to_string(o));
      });
  // The data text 01ab reaches the handler as the bytes 0x01 0xAB, printed 01AB; with no offset
  // the handler gets 0.
  daemon_event("gattsCharValueWrite", {{"connHandle", 3}, {"handle", 7}, {"data", "01ab"}});
  // Empty data gives no bytes, hence the double space in the expected line; offset 2 and
  // responseNeeded false pass through as given.
  daemon_event("gattsCharValueWrite",
               {{"connHandle", 3}, {"handle", 7}, {"data", ""}, {"offset", 2}, {"responseNeeded", false}});
  daemon_event("gattsDescValueWrite", {{"connHandle", 3}, {"handle", 8}, {"data", "0100"}});
  // A connection nobody knows: dropped.
  daemon_event("gattsCharValueWrite", {{"connHandle", 9}, {"handle", 7}, {"data", "01"}});
  EXPECT_EQ(writes, (std::vector<std::string>{"char 7 01AB 0 response", "char 7  2 command", "desc 8 0100 0"}));
  // The write for unknown connection 9 reaches no handler and does not close the session.
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  // A malformed event fails its handler: the session closes.
  daemon_event("gattsCharValueWrite", {{"connHandle", 3}, {"handle", 7}, {"data", "xyz"}});
  EXPECT_EQ(writes.size(), 3u);
  EXPECT_EQ(loop->transport->get_state(), conn_state::closing);
}

TEST_F(ConnGatts, registrations_are_replaced_and_released_by_their_links) {
  auto const read = [this](std::string name) {
    return [this, name](unsigned, unsigned) { calls.push_back(name); };
  };
  auto const ask = [this](unsigned handle) {
    daemon_event("gattsCharValueRead", {{"connHandle", 3}, {"handle", handle}});
  };
  // b replaces a on handle 42, so a's link is already inactive.
  tavric::utils::link a = server().set_characteristic_value_read_handler(42, read("a"));
  tavric::utils::link b = server().set_characteristic_value_read_handler(42, read("b"));
  EXPECT_FALSE(a.active());
  a.release();  // the replaced one: nothing happens
  ask(42);
  b.release();
  // With b released and no default yet, the read of 42 reaches nobody.
  ask(42);
  tavric::utils::link d1 = server().set_characteristic_value_read_handler(read("d1"));
  tavric::utils::link d2 = server().set_characteristic_value_read_handler(read("d2"));
  // d2 is the later default; with d1 released, d2 takes the read of 42.
  d1.release();
  ask(42);
  // A handler that releases its own registration while it runs.
  d2.release();
  tavric::utils::link self;
  // The handler releases its own link while it runs. The call still completes and records once,
  // and the second read of handle 1 finds no handler.
  self = server().set_characteristic_value_read_handler([this, &self](unsigned, unsigned) {
    self.release();
    calls.push_back("self");
  });
  ask(1);
  ask(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "d2", "self"}));
  // A handler that throws is reported; the routing goes on.
  std::vector<std::string> reported;
  auto const reports = ctrl->set_exception_handler([&](std::string const& t) { reported.push_back(t); });
  // A throwing default handler is reported with a fixed text naming the handler group, and the
  // session stays connected.
  auto const thrower = server().set_characteristic_value_read_handler(
      [](unsigned, unsigned) { throw std::runtime_error("x"); });
  ask(1);
  EXPECT_EQ(reported, (std::vector<std::string>{"Failed to process GATTS (conn) default handler"}));
  EXPECT_EQ(loop->transport->get_state(), conn_state::connected);
  // Links outliving the object do nothing.
  tavric::utils::link late = server().set_descriptor_value_read_handler(read("late"));
  // Once the link is closed and the test drops its reference, the link reports inactive and
  // releasing it does nothing.
  daemon_event("connClosed", {{"connHandle", 3}, {"reason", "userRequested"}});
  conn.reset();
  EXPECT_FALSE(late.active());
  late.release();
}

TEST_F(ConnGatts, answers_and_value_changes_carry_their_bodies_and_report_the_reply) {
  using status = error::gatt_proto;
  std::vector<std::error_code> results;
  auto const done = [&](std::error_code const& e) { results.push_back(e); };
  // Bytes 0 to 255 with their expected text, two uppercase hex digits per byte, 512 characters in
  // all; the three-byte buffer holds two digits and the terminator.
  std::vector<std::uint8_t> every_byte(256);
  std::string every_byte_hex;
  for (int i = 0; i < 256; ++i) {
    every_byte[i] = static_cast<std::uint8_t>(i);
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", i);
    every_byte_hex += pair;
  }
  // Each row gives the call, its action and the exact body. Data goes out as uppercase hex, an
  // indication sets responseNeeded true, and statuses go out as camel-case names such as
  // readNotPermitted. The largest 16-bit handle, 65535, passes unchanged.
  struct row {
    char const* what;
    std::function<tavric::utils::link()> call;
    char const* action;
    json body;
  } const rows[] = {
      {"notification", [&] { return server().send_notify_on_characteristic_value_change(7, false, {0x01, 0xAB}, done); },
       "gattsCharValueSetNotify", {{"connHandle", 3}, {"handle", 7}, {"data", "01AB"}, {"responseNeeded", false}}},
      {"notification of every byte value",
       [&] { return server().send_notify_on_characteristic_value_change(65535, false, every_byte, done); },
       "gattsCharValueSetNotify",
       {{"connHandle", 3}, {"handle", 65535}, {"data", every_byte_hex},
        {"responseNeeded", false}}},
      {"indication", [&] { return server().send_notify_on_characteristic_value_change(7, true, {}, done); },
       "gattsCharValueSetNotify", {{"connHandle", 3}, {"handle", 7}, {"data", ""}, {"responseNeeded", true}}},
      {"char read", [&] { return server().respond_on_characteristic_value_read(7, {0x0a}, status::success, done); },
       "gattsCharValueReadResponse", {{"connHandle", 3}, {"handle", 7}, {"data", "0A"}, {"status", "success"}}},
      {"desc read",
       [&] { return server().respond_on_descriptor_value_read(8, {}, status::read_not_permitted, done); },
       "gattsDescValueReadResponse", {{"connHandle", 3}, {"handle", 8}, {"data", ""}, {"status", "readNotPermitted"}}},
      {"char write",
       [&] { return server().respond_on_characteristic_value_write(7, status::write_not_permitted, done); },
       "gattsCharValueWriteResponse", {{"connHandle", 3}, {"handle", 7}, {"status", "writeNotPermitted"}}},
      {"desc write", [&] { return server().respond_on_descriptor_value_write(8, status::unknown, done); },
       "gattsDescValueWriteResponse", {{"connHandle", 3}, {"handle", 8}, {"status", "unknown"}}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    // Each call runs twice, answered with success and then refused with code 21, which reaches the
    // callback as gatt::attribute_proto_failure.
    for (int refused : {0, 21}) {
      requests.clear();
      texts.clear();
      results.clear();
      edit_error = refused;
      // The call only sends; the result waits for the loop.
      auto const link = r.call();
      EXPECT_TRUE(results.empty());
      pump();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0], (std::pair<std::string, json>{r.action, r.body}));
      // Byte for byte what the JSON value dumps, however the text is made.
      EXPECT_EQ(texts[0], r.body.dump());
      EXPECT_EQ(results, (std::vector<std::error_code>{refused ? std::error_code(error::gatt::attribute_proto_failure)
                                                                : std::error_code()}));
    }
  }
  // Every status has its text; one past the table throws before sending.
  EXPECT_EQ(tavric::impl::bt_ctrl::connection::gatts::to_string(status::cccd_improperly_configured),
            "cccdImproperlyConfigured");
  requests.clear();
  // Status 25 has no name, so the call throws std::logic_error at once and no request goes out.
  EXPECT_THROW(server().respond_on_characteristic_value_write(7, static_cast<status>(25), done), std::logic_error);
  pump();
  EXPECT_TRUE(requests.empty());

  // On a closed link: the connection's state error, later, nothing sent.
  daemon_event("connClosed", {{"connHandle", 3}, {"reason", "userRequested"}});
  results.clear();
  // On the closed link even status 25 does not throw, since the state is checked first. Both calls
  // report connection::inappropriate_state once the loop runs.
  auto const late = server().respond_on_characteristic_value_write(7, static_cast<status>(25), done);
  auto const notify = server().send_notify_on_characteristic_value_change(7, false, {1}, done);
  EXPECT_TRUE(results.empty());
  pump();
  EXPECT_EQ(results, (std::vector<std::error_code>(2, error::connection::inappropriate_state)));
  EXPECT_TRUE(requests.empty());
}

}  // namespace
