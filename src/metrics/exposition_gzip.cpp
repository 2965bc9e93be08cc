/*
 * Compresses the whole body with one deflate call into a buffer sized beforehand, so there is no
 * output loop.
 */
#include <zlib.h>

#include <string>

#include "metrics/exposition.h"

namespace lpa::metrics {

Result<std::string> gzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("error starting gzip compression");
  // deflateBound depends on the stream's settings, so it comes after deflateInit2.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  // With Z_FINISH, Z_STREAM_END alone means that all output, trailer included, was written.
  if (rc != Z_STREAM_END) return Error("error compressing with gzip");
  out.resize(produced);
  return out;
}

}  // namespace lpa::metrics
