/*
 * Runs a scenario in a forked child and brings its record back as text through a pipe. In
 * runIsolated the child fills a Record, writes what serialise() gives and exits; the parent reads
 * to the end of the pipe, collects the exit status and only then hands the text to parse().
 * serialise() and parse() are two halves of one format and have to change together.
 */
#include "isolated_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace vboardtest {

const std::vector<Record::Row>& Record::rows(const std::string& tag) const {
  static const std::vector<Row> kNone;
  auto it = rows_.find(tag);
  return it == rows_.end() ? kNone : it->second;
}

std::int64_t Record::value(const std::string& tag) const {
  const auto& r = rows(tag);
  if (r.size() != 1 || r[0].size() != 1) {
    ADD_FAILURE() << "record has no single value under '" << tag << "'";
    return 0;
  }
  return r[0][0];
}

std::string Record::text(const std::string& tag) const {
  auto it = texts_.find(tag);
  return it == texts_.end() ? std::string() : it->second;
}

// One line per row: "r <tag> <n> <values...>"; texts as "t <tag> x<hex>".
std::string Record::serialise() const {
  std::ostringstream out;
  for (const auto& [tag, rows] : rows_) {
    for (const Row& row : rows) {
      out << "r " << tag << ' ' << row.size();
      for (std::int64_t v : row) {
        out << ' ' << v;
      }
      out << '\n';
    }
  }
  for (const auto& [tag, text] : texts_) {
    // The x keeps an empty text readable: without it the parser's next read would skip the line
    // end and take the following line's kind as the hex.
    out << "t " << tag << " x";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
      out << kHex[c >> 4] << kHex[c & 15];
    }
    out << "\n";
  }
  return out.str();
}

Record Record::parse(const std::string& data) {
  Record record;
  std::istringstream in(data);
  std::string kind, tag;
  while (in >> kind >> tag) {
    if (kind == "r") {
      std::size_t n = 0;
      in >> n;
      Row row(n);
      for (auto& v : row) {
        in >> v;
      }
      record.add(tag, std::move(row));
    } else {
      std::string hex, text;
      in >> hex;
      // Index 0 is the x. "x0a41" gives "0a" at 1 and "41" at 3; a lone "x" gives an empty text.
      for (std::size_t i = 1; i + 1 < hex.size(); i += 2) {
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      record.addText(tag, text);
    }
  }
  return record;
}

Record runIsolated(const std::function<void(Record&)>& scenario) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Output still buffered at the fork would be copied into the child and could appear twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    Record record;
    scenario(record);
    const std::string data = record.serialise();
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) {
        _exit(3);
      }
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  // While the parent holds this write end open, its read loop below can never see end of file.
  close(fds[1]);
  std::string data;
  char buffer[4096];
  ssize_t n;
  // Reading comes before waitpid: a record larger than the pipe's buffer blocks the child in write
  // until someone drains it.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "scenario process ended abnormally (status " << status << ")";
    return {};
  }
  return Record::parse(data);
}

}  // namespace vboardtest
