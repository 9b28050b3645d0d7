// Runs a scenario of the whole firmware in a child process and brings back
// what it recorded.
//
// The firmware's statics (task handles, driver objects, the framer) are
// loaded once per process and cannot be put back, so every scenario starts
// from a freshly forked copy of a process that has not run the firmware.
// The child records rows of numbers under a tag; the parent asserts on them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vboardtest {

class Record {
 public:
  using Row = std::vector<std::int64_t>;

  void add(const std::string& tag, Row row) { rows_[tag].push_back(std::move(row)); }
  void addText(const std::string& tag, const std::string& text) { texts_[tag] = text; }

  // Rows under `tag`, in the order added (empty if none).
  const std::vector<Row>& rows(const std::string& tag) const;
  // The one value of a single-number row (fails the test if absent).
  std::int64_t value(const std::string& tag) const;
  std::string text(const std::string& tag) const;

  std::string serialise() const;
  static Record parse(const std::string& data);

 private:
  std::map<std::string, std::vector<Row>> rows_;
  std::map<std::string, std::string> texts_;
};

// Forks; the child runs `scenario` and sends its record back. A child that
// dies or exits abnormally fails the calling test; the record is then empty.
Record runIsolated(const std::function<void(Record&)>& scenario);

}  // namespace vboardtest
