// RPC requests and responses: layouts, writes inside a caller's transaction,
// the answer rules, paging, and the expiry pass against the rule it keeps:
// answer the due requests in key order, up to the limit.

#include "messaging/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/temp_store.h"
#include "messaging/outbox.h"

namespace orvane::rpc {
namespace {

// Checks RPC key layouts and record codecs byte by byte, feeds damaged values to the decoders, and
// matches the error texts exactly. A fixture over a temporary store then drives submit, respond,
// acknowledge, paging and expiry through the public functions. The fixture's helpers reduce
// pending lists to ids and check for a stored response key, so the checks compare plain id
// vectors. One fixed nonce is shared by the encoded records and by keys written directly with
// raw_put, which plants records the encoder would never produce.
const Bytes kNonce = Bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);

TEST(RpcKeys, Layouts) {
  const Bytes req = request_key(0x0102030405060708, kNonce);
  const Bytes resp = response_key(0x0102030405060708, kNonce);
  // Each key is its prefix (13 bytes for a request, 14 for a response) plus an 8-byte id and a
  // 16-byte nonce, giving 37 and 38.
  ASSERT_EQ(req.size(), 37u);
  ASSERT_EQ(resp.size(), 38u);
  EXPECT_EQ(req.substr(0, 13), Bytes("\xFFmlx:rpc:req:", 13));
  EXPECT_EQ(resp.substr(0, 14), Bytes("\xFFmlx:rpc:resp:", 14));
  // The id is written most significant byte first, as 0x0102030405060708 becomes bytes 01 to 08,
  // so a bytewise key comparison orders by transaction id and then by nonce.
  EXPECT_EQ(req.substr(13), Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + kNonce);
  EXPECT_EQ(resp.substr(14), req.substr(13)) << "a response keeps its request's id";
}

TEST(RpcCodec, RequestLayoutsWithAndWithoutDeadline) {
  const RpcRequest without{7, kNonce, -5, std::nullopt, "m", "pay"};
  const Bytes a = encode_request(without).value();
  // A request is a format byte, a u64 id at 1, the nonce at 9, an i64 at 25 and the deadline flag
  // at 33, followed by a u32 method length, the method, a u32 payload length and the payload:
  // 34+4+4 = 42 fixed bytes, plus 1 method byte and 3 payload bytes, is 46.
  ASSERT_EQ(a.size(), 42u + 1 + 3);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(get_u64_le(a.data() + 1), 7u);
  EXPECT_EQ(a.substr(9, 16), kNonce);
  EXPECT_EQ(get_i64_le(a.data() + 25), -5);
  EXPECT_EQ(a[33], 0);
  EXPECT_EQ(get_u32_le(a.data() + 34), 1u);
  EXPECT_EQ(a.substr(38, 1), "m");
  EXPECT_EQ(decode_request(a).value(), without);

  const RpcRequest with{7, kNonce, -5, INT64_MIN, "m", ""};
  const Bytes b = encode_request(with).value();
  // With the flag set, an 8-byte deadline at 34 moves the method length to 42: 50 fixed bytes plus
  // a one-byte method and an empty payload is 51, and INT64_MIN round-trips.
  ASSERT_EQ(b.size(), 50u + 1);
  EXPECT_EQ(b[33], 1);
  EXPECT_EQ(get_i64_le(b.data() + 34), INT64_MIN);
  EXPECT_EQ(get_u32_le(b.data() + 42), 1u);
  EXPECT_EQ(decode_request(b).value(), with);
}

TEST(RpcCodec, ResponseLayout) {
  const RpcResponse r{7, kNonce, 9, true, ""};
  const Bytes v = encode_response(r).value();
  // A response shares the first 33 bytes with a request, then has the is_error flag at 33 and a
  // u32 payload length at 34, so an empty payload gives 38 bytes.
  ASSERT_EQ(v.size(), 38u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(get_u64_le(v.data() + 1), 7u);
  EXPECT_EQ(v.substr(9, 16), kNonce);
  EXPECT_EQ(get_i64_le(v.data() + 25), 9);
  EXPECT_EQ(v[33], 1);
  EXPECT_EQ(get_u32_le(v.data() + 34), 0u);
  EXPECT_EQ(decode_response(v).value(), r) << "an error answer with an empty payload";
}

// Returns a copy of b with bytes overwritten at the offset; the length is unchanged, so each case
// damages one field of an otherwise well-formed value.
Bytes with(Bytes b, size_t at, BytesView bytes) { return b.replace(at, bytes.size(), bytes); }

TEST(RpcCodec, DecodersRefuseMalformedValues) {
  const Bytes req = encode_request({7, kNonce, 1, std::nullopt, "m", "p"}).value();
  const Bytes timed = encode_request({7, kNonce, 1, 5, "m", "p"}).value();
  const Bytes resp = encode_response({7, kNonce, 1, false, "p"}).value();
  // Every case must fail with CorruptRecord. The 41-byte cut leaves one byte too few for the 34+8
  // bytes that a set flag needs, and the payload length sits at 39 because the one-byte method
  // ends at 38.
  const struct {
    const char* name;
    bool request;
    Bytes value;
  } cases[] = {
      {"request: empty", true, ""},
      {"request: format 0", true, with(req, 0, Bytes(1, '\0'))},
      {"request: 33 bytes", true, req.substr(0, 33)},
      {"request: deadline flag 2", true, with(req, 33, "\x02")},
      {"request: flag 1 without the deadline", true, with(req, 33, "\x01").substr(0, 41)},
      {"request: flag 1 over a value laid out without deadline", true, with(req, 33, "\x01")},
      {"request: flag 0 over a value laid out with deadline", true, with(timed, 33, Bytes(1, '\0'))},
      {"request: empty method", true, encode_request({7, kNonce, 1, std::nullopt, "", "p"}).value()},
      {"request: method length past the end", true, with(req, 34, Bytes("\xff\xff\xff\xff", 4))},
      {"request: payload length near 2^32", true, with(req, 39, Bytes("\xfe\xff\xff\xff", 4))},
      {"request: trailing byte", true, req + "x"},
      {"response: empty", false, ""},
      {"response: format 2", false, with(resp, 0, "\x02")},
      {"response: 33 bytes", false, resp.substr(0, 33)},
      {"response: is_error 2", false, with(resp, 33, "\x02")},
      {"response: no payload length", false, resp.substr(0, 36)},
      {"response: payload length past the end", false, with(resp, 34, Bytes("\x02\x00\x00\x00", 4))},
      {"response: trailing byte", false, resp + "x"},
  };
  for (const auto& c : cases) {
    const RpcError::Kind kind = c.request ? decode_request(c.value).error().kind : decode_response(c.value).error().kind;
    EXPECT_EQ(kind, RpcError::Kind::CorruptRecord) << c.name;
  }
}

TEST(RpcErrors, Texts) {
  using K = RpcError::Kind;
  const struct {
    K kind;
    const char* text;
  } cases[] = {
      {K::EmptyMethod, "RPC method cannot be empty"},
      {K::FieldTooLarge, "RPC field is too large"},
      {K::CorruptRecord, "RPC record is corrupt"},
      {K::RequestNotFound, "RPC request was not found"},
      {K::ResponseExists, "RPC response already exists"},
      {K::Entropy, "operating-system entropy is unavailable"},
  };
  // Messages are compared exactly, so any change to the wording breaks these checks.
  for (const auto& c : cases) EXPECT_EQ(RpcError::of(c.kind).message(), c.text);
  // A store error keeps the engine's message behind a "store error: " prefix.
  EXPECT_EQ(RpcError::store(storage::EngineError::of(storage::EngineError::Kind::CounterExhausted)).message(),
            "store error: transaction or sequence counter exhausted");
}

// The helpers submit one request per transaction, with method "m" and payload "p", list pending
// ids, and check whether a response key is stored.
class RpcTest : public orvane::testing::TempStore {
 protected:
  RpcId submit(std::optional<int64_t> deadline) { return submit_rpc_request(store(), "m", "p", 0, deadline).value(); }
  // A limit of 0 lists every pending request. On a failed read the EXPECT records a failure and an
  // empty list comes back, so the caller sees a mismatch rather than a crash.
  std::vector<RpcId> pending(std::optional<uint64_t> after = std::nullopt, uint64_t limit = 0) {
    auto requests = pending_rpc_requests_after(store(), after, limit);
    EXPECT_TRUE(requests.ok());
    std::vector<RpcId> out;
    if (requests.ok()) {
      for (const RpcRequest& r : requests.value()) out.push_back({r.tx_id, r.nonce});
    }
    return out;
  }
  bool answered(const RpcId& id) { return store().contains_key(response_key(id.tx_id, id.nonce)); }
};

// Orders ids by request key, which is the order of the pending list; ids from one transaction
// differ only in their nonce, so these sort by nonce bytes.
bool by_key(const RpcId& a, const RpcId& b) { return request_key(a.tx_id, a.nonce) < request_key(b.tx_id, b.nonce); }

TEST_F(RpcTest, RequestsAndEventsOfOneTransactionShareItsId) {
  auto tx = store().begin().value();
  std::vector<RpcId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(request_rpc(tx, "m", "p", i, std::nullopt).value());
  const auto event = outbox::emit_event(tx, "t", "p", 0).value();
  // The refused request does not spoil the transaction: the commit below succeeds and the four
  // good requests stay.
  EXPECT_EQ(request_rpc(tx, "", "p", 0, std::nullopt).error().kind, RpcError::Kind::EmptyMethod);
  ASSERT_TRUE(tx.commit().ok());

  EXPECT_EQ(event.tx_id, tx.tx_id());
  std::sort(ids.begin(), ids.end(), by_key);
  for (const RpcId& id : ids) EXPECT_EQ(id.tx_id, tx.tx_id());
  EXPECT_EQ(pending(), ids) << "listed in nonce order";
  EXPECT_EQ(pending(std::nullopt, 3), std::vector<RpcId>(ids.begin(), ids.begin() + 3));
  // The cursor is a transaction id, so every request of that transaction is skipped, not only some
  // of them.
  EXPECT_TRUE(pending(tx.tx_id(), 0).empty()) << "after the transaction's id its remaining requests are skipped";
}

TEST_F(RpcTest, AnswerRulesFollowTheRecordsStored) {
  const uint64_t before = store().next_tx_id();
  EXPECT_EQ(submit_rpc_request(store(), "", "p", 0, std::nullopt).error().kind, RpcError::Kind::EmptyMethod);
  // submit_rpc_request begins its own transaction, and the id is used up even though the empty
  // method is refused.
  EXPECT_EQ(store().next_tx_id(), before + 1) << "a refused submit still uses up its id";

  const RpcId id = submit(5);
  EXPECT_FALSE(get_rpc_response(store(), id.tx_id, id.nonce).value().has_value()) << "pending";
  EXPECT_FALSE(ack_rpc_response(store(), id.tx_id, id.nonce).value());
  // The deadline of 5 is not checked when answering, and 9 is stored in the response's signed
  // field as given.
  ASSERT_TRUE(respond_rpc(store(), id.tx_id, id.nonce, "answer", 9, false).ok()) << "past its deadline, still answered";
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(get_rpc_response(store(), id.tx_id, id.nonce).value(), (RpcResponse{id.tx_id, id.nonce, 9, false, "answer"}));

  const uint64_t next = store().next_tx_id();
  // A second answer is refused while the first response is still stored.
  EXPECT_EQ(respond_rpc(store(), id.tx_id, id.nonce, "", 1, true).error().kind, RpcError::Kind::ResponseExists);
  // The first acknowledgement returns true and removes the response; the next one finds nothing
  // and returns false.
  EXPECT_TRUE(ack_rpc_response(store(), id.tx_id, id.nonce).value());
  EXPECT_FALSE(ack_rpc_response(store(), id.tx_id, id.nonce).value());
  // Once both records are gone, a respond reports RequestNotFound instead of ResponseExists.
  EXPECT_EQ(respond_rpc(store(), id.tx_id, id.nonce, "", 1, true).error().kind, RpcError::Kind::RequestNotFound);
  // Neither refused respond nor the empty acknowledgement advanced the counter.
  EXPECT_EQ(store().next_tx_id(), next + 1) << "only the acknowledgement began a transaction";
}

TEST_F(RpcTest, CorruptRecordsFailTheReadsThatReachThem) {
  const RpcId id = submit(std::nullopt);
  raw_put(response_key(id.tx_id, id.nonce), "\x02");
  EXPECT_EQ(get_rpc_response(store(), id.tx_id, id.nonce).error().kind, RpcError::Kind::CorruptRecord);
  // The request is still pending, so respond succeeds over the undecodable response value instead
  // of reporting ResponseExists.
  EXPECT_EQ(respond_rpc(store(), id.tx_id, id.nonce, "", 0, false).ok(), true) << "responding never decodes";

  // A request whose deadline flag is 2, between two good ones.
  const RpcId first = submit(std::nullopt);
  Bytes bad = encode_request({first.tx_id + 1, kNonce, 0, std::nullopt, "m", "p"}).value();
  bad[33] = 2;
  raw_put(request_key(first.tx_id + 1, kNonce), bad);
  submit(std::nullopt);
  // With limit 1 the page fills with first, and the walk ends before it decodes the bad record.
  EXPECT_EQ(pending(std::nullopt, 1), (std::vector<RpcId>{first})) << "the page is full before it";
  // With no limit, every cursor, UINT64_MAX included, still reaches the bad record and fails, so
  // no cursor lets a read step past it.
  for (std::optional<uint64_t> after : {std::optional<uint64_t>(), std::optional<uint64_t>(first.tx_id + 1),
                                        std::optional<uint64_t>(UINT64_MAX)}) {
    EXPECT_EQ(pending_rpc_requests_after(store(), after, 0).error().kind, RpcError::Kind::CorruptRecord);
  }
  EXPECT_TRUE(respond_rpc(store(), first.tx_id + 1, kNonce, "", 0, false).ok()) << "answered without decoding";
  // Answering removed the bad request unread, which leaves first and the last submit.
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(RpcTest, ExpiryAnswersDueRequestsInKeyOrderUpToTheLimit) {
  // Deadlines in submit order; key order follows it (one transaction each).
  const std::optional<int64_t> deadlines[] = {std::nullopt, 10, 30, 10, 20, INT64_MIN};
  std::vector<RpcId> ids;
  for (auto d : deadlines) ids.push_back(submit(d));
  const struct {
    const char* name;
    int64_t now;
    uint64_t limit;
    std::vector<size_t> answered;  // indexes into ids, cumulative over the rows
  } cases[] = {
      {"limit 0 answers nothing", 100, 0, {}},
      {"a deadline equal to now is due", 10, 2, {1, 3}},
      {"the clock going back finds nothing new", 9, 10, {1, 3, 5}},
      {"limit 1 takes the smallest key", 30, 1, {1, 2, 3, 5}},
      {"the rest", 30, 5, {1, 2, 3, 4, 5}},
      {"never one without a deadline", INT64_MAX, 5, {1, 2, 3, 4, 5}},
  };
  // At now 10, indexes 1, 3 and 5 are due (10, 10, INT64_MIN), and limit 2 takes the first two in
  // key order. At now 9 only 5 is still due. At 30, both 2 and 4 are due and limit 1 takes 2.
  // Index 0 has no deadline and is never answered.
  for (const auto& c : cases) {
    const uint64_t stored = pending().size();
    const RpcExpireReport r = expire_rpc_requests(store(), c.now, c.limit).value();
    // scanned counts every pending request, even when the limit, or a limit of 0, stops the
    // answering earlier.
    EXPECT_EQ(r.scanned, stored) << c.name;
    std::vector<size_t> got;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (answered(ids[i])) got.push_back(i);
    }
    EXPECT_EQ(got, c.answered) << c.name;
    // expired equals the number of requests that left the pending list in this pass.
    EXPECT_EQ(r.expired, stored - pending().size()) << c.name;
  }
  // An expiry answer is an error response whose signed field holds the now of the pass that
  // answered it (30 for index 4) and whose payload is "deadline exceeded".
  EXPECT_EQ(get_rpc_response(store(), ids[4].tx_id, ids[4].nonce).value(),
            (RpcResponse{ids[4].tx_id, ids[4].nonce, 30, true, "deadline exceeded"}));
}

TEST_F(RpcTest, ExpiryStopsAtARequestThatDoesNotDecodeOnlyWhenItGetsThere) {
  const RpcId a = submit(1);
  raw_put(request_key(a.tx_id + 1, kNonce), "bad");
  const RpcId b = submit(1);

  // Limit 1 is filled by a, so the walk ends before it reaches the bad key.
  EXPECT_EQ(expire_rpc_requests(store(), 5, 1).value().expired, 1u) << "stops before reaching it";
  EXPECT_TRUE(answered(a));
  const auto r = expire_rpc_requests(store(), 5, 1);
  // The next pass must go through the bad key to reach b, and it fails without answering b.
  EXPECT_EQ(r.error().kind, RpcError::Kind::CorruptRecord);
  EXPECT_FALSE(answered(b));
  // A limit of 0 returns without reading any request, so the bad record cannot fail it.
  EXPECT_TRUE(expire_rpc_requests(store(), 5, 0).ok()) << "a limit of 0 reads nothing";

  // Past the last due request the walk would still reach it: the answers
  // given before the failure stay.
  store_->delete_internal(request_key(a.tx_id + 1, kNonce)).value();
  const RpcId c = submit(1);
  raw_put(request_key(c.tx_id + 1, kNonce), "bad");
  // Limit 10 is more than the two due requests, so the walk goes on past c and reaches the bad
  // key.
  EXPECT_EQ(expire_rpc_requests(store(), 5, 10).error().kind, RpcError::Kind::CorruptRecord);
  EXPECT_TRUE(answered(b));
  EXPECT_TRUE(answered(c));
}

// Random submits, answers and expiries with a clock that moves both ways,
// checked against the expiry's rule applied to the pending list; reopening
// now and then rebuilds the index from the map.
TEST_F(RpcTest, ExpiryMatchesTheRuleUnderARandomClock) {
  // The fixed seed makes every run take the same path.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    // Actions 0 to 4 submit one to three requests in one transaction, 5 answers a random pending
    // request, 6 reopens the store, and 7 to 9 run an expiry.
    const int action = static_cast<int>(rng() % 10);
    if (action < 5) {
      auto tx = store().begin().value();
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) {
        std::optional<int64_t> deadline;
        // A quarter of requests get no deadline and the rest get 0 to 99, while now reaches 109,
        // so some passes find every deadline due.
        if (rng() % 4 != 0) deadline = static_cast<int64_t>(rng() % 100);
        ASSERT_TRUE(request_rpc(tx, "m", "p", 0, deadline).ok());
      }
      ASSERT_TRUE(tx.commit().ok());
    } else if (action == 5) {
      auto all = pending_rpc_requests_after(store(), std::nullopt, 0).value();
      if (!all.empty()) {
        const RpcRequest& r = all[rng() % all.size()];
        ASSERT_TRUE(respond_rpc(store(), r.tx_id, r.nonce, "", 0, false).ok());
      }
    } else if (action == 6) {
      reopen();
    } else {
      const int64_t now = static_cast<int64_t>(rng() % 110);
      const uint64_t limit = rng() % 4;
      auto before = pending_rpc_requests_after(store(), std::nullopt, 0).value();
      // The model's expected set holds the request keys the pass should answer.
      std::set<Bytes> want;
      for (const RpcRequest& r : before) {
        // This is checked before the due test, so a limit of 0 expects nothing, and the model
        // stops once it has gathered limit due requests in key order.
        if (want.size() == limit) break;
        if (r.deadline_ms && *r.deadline_ms <= now) want.insert(request_key(r.tx_id, r.nonce));
      }
      const RpcExpireReport report = expire_rpc_requests(store(), now, limit).value();
      EXPECT_EQ(report.scanned, before.size());
      EXPECT_EQ(report.expired, want.size());
      for (const RpcRequest& r : before) {
        // A request must be gone exactly when the model chose it; requests that are not due, or
        // that lie past the limit, must stay.
        EXPECT_EQ(!store().contains_key(request_key(r.tx_id, r.nonce)), want.count(request_key(r.tx_id, r.nonce)) == 1)
            << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::rpc
