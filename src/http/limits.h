// The limits and time-outs of the HTTP front end, each with the reason for
// its value. ConnectionSettings takes them as defaults; tests shorten the
// time-outs there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lpa::http {

// Whole request header block: far above any honest client (Prometheus sends
// well under 1 KiB), small enough that a connection's header costs little.
inline constexpr uint32_t kHeaderLimit = 1 << 20;
// One header field (name and value): no honest field comes near it, and a
// larger one is refused with 431 instead of being stored.
inline constexpr size_t kFieldLimit = 64 * 1024;
// Request body: Prometheus sends compressed batches of well under 1 MiB; a
// body announced larger is refused with 413 before any of it is read.
inline constexpr uint64_t kBodyLimit = 32u << 20;
// Body bytes that all requests in progress may hold together, so that many
// large bodies at once cannot exhaust memory (eight bodies of the largest
// size). A request holds its part as its body arrives, never from the length
// it announces: it starts with kBodyFirstReserve and doubles what it holds as
// the bytes come, so a body that trickles in holds next to nothing.
inline constexpr size_t kBodyBudget = 256u << 20;
inline constexpr size_t kBodyFirstReserve = 4096;
// How long a request waits for body budget before it is answered 503; longer
// than a burst of large requests takes to pass.
inline constexpr std::chrono::milliseconds kBudgetWait{10'000};
// A request's headers must be complete this long after its first byte: a
// client that sends half a request line ties up nothing for longer.
inline constexpr std::chrono::milliseconds kHeaderTimeout{30'000};
// Longest pause in the arrival of a body before the connection is closed.
inline constexpr std::chrono::milliseconds kBodyStallTimeout{30'000};
// Once kBodyRateGrace has passed, every kBodyRateWindow of a body's arrival
// must bring at least this rate's worth of bytes (bytes per second: 40 KiB
// in every 5 s), else the connection is closed: a client that trickles a
// byte now and then to dodge the pause time-out ties up its connection for
// seconds, not hours, and one that sent most of a large body and stops gives
// back the budget it holds within a window, whatever it sent before.
// Prometheus sends its bodies in milliseconds; the slowest honest link
// carries hundreds of times this.
inline constexpr uint64_t kBodyMinRate = 8 * 1024;
inline constexpr std::chrono::milliseconds kBodyRateGrace{5'000};
inline constexpr std::chrono::milliseconds kBodyRateWindow{5'000};
// A whole body must have arrived this long after its first byte was awaited,
// whatever its pace: a body of the largest size (32 MiB) at 0.55 MiB/s.
inline constexpr std::chrono::milliseconds kBodyDeadline{60'000};
// Longest pause in taking the response before the connection is closed: a
// client that stops reading does not hold a worker for ever.
inline constexpr std::chrono::milliseconds kWriteStallTimeout{30'000};
// Descriptors kept free for the database connections, the log and the
// process itself: near the limit, idle connections are closed oldest first,
// then those whose request has been arriving for longest.
inline constexpr size_t kDescriptorReserve = 128;
// Threads that accept connections and read requests, and run the handlers
// that never block (ConnectionSettings::runsInline); they never block. One
// per processor, within these bounds: with four, the landing page under many
// busy connections is bounded by the I/O threads, not the processors; each
// more costs memory (its allocator's own arena) as connections spread over
// them.
inline constexpr unsigned kMinIoThreads = 4;
inline constexpr unsigned kMaxIoThreads = 8;
// Open connections from which on such handlers run on the I/O threads.
inline constexpr size_t kInlineMinConnections = 16;
// Workers run handlers, which may block on the database for a minute; they
// grow with the requests in progress up to this and end when idle.
inline constexpr size_t kMaxWorkers = 1024;
// A worker that has answered a keep-alive request waits this long for the
// connection's next one and serves it itself when it comes whole: a busy
// connection's requests then cost no hand-off between threads, and a
// connection that falls silent goes back to the I/O threads soon. The wait
// is a poll on the descriptor, which stays in its I/O thread's reactor (no
// asynchronous operation is pending on it meanwhile). 0: one look, no wait.
inline constexpr std::chrono::microseconds kNextRequestWait{10'000};
// An idle worker ends after this, giving back its stack and buffers.
inline constexpr std::chrono::milliseconds kWorkerIdle{10'000};
// After a refused request: what is read and dropped, and for how long, so
// that closing does not reset the connection under the answer.
inline constexpr size_t kLingerBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kLingerTime{500};

}  // namespace lpa::http
