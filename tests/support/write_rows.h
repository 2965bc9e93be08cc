// A write request made from rows given one by one, each with its series
// record, as the database layer's tests build them: consecutive rows of one
// series record share that series' JSON and fingerprint text.
#pragma once

#include <string>
#include <vector>

#include "lumrin/labels_json_writer.h"
#include "lumrin/records.h"

namespace lpa::testing {

inline LumrinWriteRequest writeRequestOf(const std::vector<LumrinRow>& rows) {
  LumrinWriteRequest req;
  std::string text;
  const SeriesLabels* last = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const LumrinRow& r = rows[i];
    if (i == 0 || r.series.get() != last) {
      LumrinWriteRequest::Series s;
      s.json = text.size();
      static const LabelSet kEmpty;
      lumrin::appendLabelsJson(text, r.series ? r.series->labels : kEmpty);
      s.jsonLength = text.size() - s.json;
      text.push_back('\0');
      std::string hash(r.series ? r.series->hash.view() : "");
      hash.resize(LumrinWriteRequest::kHashLength, '0');
      text.append(hash).push_back('\0');
      s.firstRow = i;
      req.series.push_back(s);
      last = r.series.get();
    }
    ++req.series.back().rowCount;
    // Milliseconds again, without passing through a product beyond int64.
    const int64_t ms = r.timestamp.nanos > 0 ? (r.timestamp.seconds + 1) * 1000 - (1000 - r.timestamp.nanos / 1000000)
                                             : r.timestamp.seconds * 1000;
    req.rows.push_back(LumrinWriteRequest::Row{ms, r.value});
  }
  req.text.append(text);
  return req;
}

}  // namespace lpa::testing
