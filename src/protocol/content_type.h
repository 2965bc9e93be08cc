// The message type that a request's Content-Type names. Remote-write senders
// of the second protocol version name their message in a `proto=` parameter
// (application/x-protobuf;proto=io.prometheus.write.v2.Request); senders of
// the first version name prometheus.WriteRequest there, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lpa::protocol {

// The one write message this service decodes.
inline constexpr std::string_view kWriteRequestMessage = "prometheus.WriteRequest";

// The value of the `proto` parameter of a media type (name matched without
// regard to case, value unquoted), or nothing when it has none.
std::optional<std::string> protoParameter(std::string_view contentType);

}  // namespace lpa::protocol
