// The outbox event, RPC request and RPC response decoders on arbitrary bytes (the first byte picks the
// decoder): no read past the input, and a value a decoder accepts encodes back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "messaging/outbox.h"
#include "messaging/rpc.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto event = outbox::decode_event(input);
      if (!event) {
        FUZZ_CHECK(event.error().kind == outbox::OutboxError::Kind::CorruptRecord);
        return 0;
      }
      FUZZ_CHECK(!event->topic.empty() && event->nonce.size() == outbox::kNonceSize);
      auto encoded = outbox::encode_event(event.value());
      FUZZ_CHECK(encoded.ok() && encoded.value() == input);
      return 0;
    }
    case 1: {
      auto request = rpc::decode_request(input);
      if (!request) {
        FUZZ_CHECK(request.error().kind == rpc::RpcError::Kind::CorruptRecord);
        return 0;
      }
      FUZZ_CHECK(!request->method.empty() && request->nonce.size() == rpc::kNonceSize);
      auto encoded = rpc::encode_request(request.value());
      FUZZ_CHECK(encoded.ok() && encoded.value() == input);
      return 0;
    }
    default: {
      auto response = rpc::decode_response(input);
      if (!response) {
        FUZZ_CHECK(response.error().kind == rpc::RpcError::Kind::CorruptRecord);
        return 0;
      }
      auto encoded = rpc::encode_response(response.value());
      FUZZ_CHECK(encoded.ok() && encoded.value() == input);
      return 0;
    }
  }
}
