/*
 * Ends a connection in a fixed order: alert, shutdown of the sending side, then a chain of reads
 * whose bytes are counted and dropped. The chain stops at a read error or end of stream, at the
 * byte limit, or when the connection is already closed.
 */
#include "http/linger_close.h"

#include <string>

#include "http/connection.h"

namespace lpa::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void LingerClose::begin() {
  c_.phase_ = Connection::Phase::closing;
  if (c_.io_.tls() != nullptr) {
    // The close_notify alert, if the socket takes it at once.
    std::string alert;
    c_.tls_->close();
    c_.tls_->takeOutput(alert);
    c_.output_.sendNowOrDrop(alert);
  }
  boost::system::error_code ec;
  c_.socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return c_.close();
  lingered_ = 0;
  if (!buf_) buf_ = std::make_unique<char[]>(kRead);
  c_.arm(kLingerTime);
  read();
}

void LingerClose::read() {
  c_.socket_.async_read_some(asio::buffer(buf_.get(), kRead),
                             [self = c_.self()](const boost::system::error_code& ec, size_t n) {
                               LingerClose& l = self->linger_;
                               // The connection may be closed while a read is pending; the late
                               // completion must then neither read again nor close twice.
                               if (self->phase_ == Connection::Phase::closed) return;
                               l.lingered_ += n;
                               if (ec || l.lingered_ >= kLingerBytes) return self->close();
                               l.read();
                             });
}

}  // namespace lpa::http
