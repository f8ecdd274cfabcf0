// tarn_answer_forms: the service's CPU to read one InfluxDB answer in each of its forms, for
// bench/answer_forms.
//
//   tarn_answer_forms --decoder jobs|usage --reads N --json FILE --msgpack FILE
//
// FILE: the answer to one statement as InfluxDB wrote it, without and with "Accept:
// application/x-msgpack". Each read feeds a kept answer through the service's own AnswerStream,
// with the framing and reader of its form, in 64 KB pieces as they come off a socket, into the
// row decoder of the statement's report (JobDecoder for the job statements, UsageDecoder for the
// usage sums). The reads of the forms alternate, N of each, the order turned every round.
// Prints one line per form, "form cpu_ms rows": the median process CPU of one read, and the rows
// the decoder received. Exits 1 when the forms, or two reads of one form, differ in outcome, rows
// or checksum of what was decoded, or when an answer cannot be read.

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "models/job.h"
#include "models/usage.h"
#include "store/answer.h"
#include "store/answer_json.h"
#include "store/answer_json_framing.h"
#include "store/answer_msgpack.h"
#include "store/answer_stream.h"
#include "store/job_rows.h"
#include "util/text.h"

namespace {

using tarn::store::AnswerStream;
using tarn::store::AnswerVisitor;
using tarn::store::Cell;
using tarn::store::SeriesHead;
namespace util = tarn::util;
namespace models = tarn::models;

// What the socket hands over at a time.
constexpr std::size_t kPiece = 64 * 1024;

enum class Form : uint8_t { kJson, kMsgpack };

struct FormInfo {
  Form form;
  std::string_view name;
  bool msgpack;  // which of the kept answers it reads
};

constexpr FormInfo kForms[] = {
    {Form::kJson, "json", false},
    {Form::kMsgpack, "msgpack", true},
};

// An order-sensitive checksum of 64-bit words: a few cycles a word, so that it weighs little
// beside the reading it checks.
class Checksum {
 public:
  void Add(uint64_t word) {
    hash_ = (hash_ ^ word) * 0x9e3779b97f4a7c15ULL;
    hash_ ^= hash_ >> 29;
  }
  void Add(std::string_view text) {
    Add(std::hash<std::string_view>{}(text));
    Add(text.size());
  }
  uint64_t Value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// What one read of an answer gave the decoder.
struct Outcome {
  std::string verdict;  // "ok", or the failure in the order the service ranks failures
  uint64_t rows = 0;
  uint64_t checksum = 0;

  bool operator==(const Outcome&) const = default;
  std::string Describe() const {
    return verdict + ", " + std::to_string(rows) + " rows, checksum " + std::to_string(checksum);
  }
};

// The jobs' checksum. The texts of a job rarely change from row to row, so they are hashed only
// when they do, and every row adds the hash of its texts and its numbers.
class JobChecksum {
 public:
  void Add(const models::Job& job) {
    if (!util::SameText(objID_, job.ObjID) || !util::SameText(realmID_, job.RealmID) ||
        !util::SameText(location_, job.Location)) {
      objID_ = job.ObjID;
      realmID_ = job.RealmID;
      location_ = job.Location;
      Checksum texts;
      texts.Add(objID_);
      texts.Add(realmID_);
      texts.Add(location_);
      texts_ = texts.Value();
    }
    ++rows_;
    sum_.Add(texts_);
    sum_.Add(static_cast<uint64_t>(job.Stream));
    sum_.Add(static_cast<uint64_t>(job.Codec));
    sum_.Add(static_cast<uint64_t>(job.Timestamp));
    sum_.Add(static_cast<uint64_t>(job.Length));
    sum_.Add(static_cast<uint64_t>(job.Size));
  }
  uint64_t Rows() const { return rows_; }
  uint64_t Value() const { return sum_.Value(); }

 private:
  std::string objID_, realmID_, location_;
  uint64_t texts_ = 0;
  uint64_t rows_ = 0;
  Checksum sum_;
};

// Counts the rows handed to the decoder it stands before.
class RowCounter final : public AnswerVisitor {
 public:
  explicit RowCounter(AnswerVisitor& decoder) : decoder_(decoder) {}
  util::Status Series(const SeriesHead& series) override { return decoder_.Series(series); }
  util::Status Row(std::span<const Cell> cells) override {
    ++rows_;
    return decoder_.Row(cells);
  }
  uint64_t Rows() const { return rows_; }

 private:
  AnswerVisitor& decoder_;
  uint64_t rows_ = 0;
};

// The outcome of a read as the service ranks it (see Verdict in store/influx_query.cpp): a
// failure to decode, the answer's top-level error text, its statement's, the decoder's failure.
std::string VerdictOf(const util::Status& decoded, const tarn::store::AnswerErrors& errors,
                      const std::optional<util::Error>& decoderError) {
  if (!decoded) return "undecodable: " + decoded.error().Message();
  if (!errors.top.empty()) return "query failed: " + errors.top;
  if (!errors.statement.empty()) return "query failed: " + errors.statement;
  if (decoderError) return "decoder failed: " + decoderError->Message();
  return "ok";
}

// Feeds `answer` in pieces through an AnswerStream with the framing and reader of `form`, as the
// service builds them for an answer of that form (AnswerSink in store/influx_query.cpp).
util::Status Stream(Form form, std::string_view answer, AnswerVisitor& decoder,
                    tarn::store::AnswerErrors& errors, std::optional<util::Error>& decoderError) {
  std::unique_ptr<tarn::store::DocumentReader> reader;
  std::unique_ptr<tarn::store::DocumentFraming> framing;
  if (form == Form::kMsgpack) {
    reader = std::make_unique<tarn::store::MsgpackAnswerReader>(decoder);
    framing = std::make_unique<tarn::store::MsgpackDocumentFraming>();
  } else {
    reader = std::make_unique<tarn::store::JsonAnswerReader>(decoder);
    framing = std::make_unique<tarn::store::JsonFraming>();
  }
  AnswerStream stream(*framing, *reader);
  for (std::size_t at = 0; at < answer.size(); at += kPiece) stream.Take(answer.substr(at, kPiece));
  util::Status decoded = stream.Finish(200);
  errors = std::move(stream.Errors());
  decoderError = reader->VisitorError();
  return decoded;
}

// One read of `answer` in `form` into the decoder named `decoder` ("jobs" or "usage").
Outcome ReadAnswer(Form form, std::string_view answer, std::string_view decoder) {
  tarn::store::AnswerErrors errors;
  std::optional<util::Error> decoderError;
  Outcome outcome;
  if (decoder == "jobs") {
    JobChecksum sum;
    tarn::store::JobDecoder jobs([&sum](const models::Job& job) { sum.Add(job); });
    util::Status decoded = Stream(form, answer, jobs, errors, decoderError);
    outcome = {VerdictOf(decoded, errors, decoderError), sum.Rows(), sum.Value()};
  } else {
    models::Usage usage = models::NewUsage();
    tarn::store::UsageDecoder sums(usage);
    RowCounter counter(sums);
    util::Status decoded = Stream(form, answer, counter, errors, decoderError);
    Checksum sum;
    sum.Add(static_cast<uint64_t>(usage.Total));
    for (const auto& [pool, bytes] : *usage.Pools) {
      sum.Add(pool);
      sum.Add(static_cast<uint64_t>(bytes));
    }
    outcome = {VerdictOf(decoded, errors, decoderError), counter.Rows(), sum.Value()};
  }
  return outcome;
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median, as bench/lib.sh's bench_median takes it (the mean of the middle two of an even
// count).
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

int PrintUsage() {
  std::fputs("usage: tarn_answer_forms --decoder jobs|usage --reads N --json FILE --msgpack FILE\n",
             stderr);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "tarn_answer_forms: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string decoder, jsonPath, msgpackPath;
  long reads = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return PrintUsage();
    const char* value = argv[i + 1];
    if (flag == "--decoder") {
      decoder = value;
    } else if (flag == "--reads") {
      char* end = nullptr;
      reads = std::strtol(value, &end, 10);
      if (*end != '\0') return PrintUsage();
    } else if (flag == "--json") {
      jsonPath = value;
    } else if (flag == "--msgpack") {
      msgpackPath = value;
    } else {
      return PrintUsage();
    }
  }
  if ((decoder != "jobs" && decoder != "usage") || reads < 1 || jsonPath.empty() ||
      msgpackPath.empty()) {
    return PrintUsage();
  }
  const std::optional<std::string> json = ReadFile(jsonPath);
  if (!json) return Fail("cannot read " + jsonPath);
  const std::optional<std::string> msgpack = ReadFile(msgpackPath);
  if (!msgpack) return Fail("cannot read " + msgpackPath);

  constexpr std::size_t kCount = std::size(kForms);
  std::vector<double> cpuMs[kCount];
  std::optional<Outcome> first[kCount];
  for (long round = 0; round < reads; ++round) {
    for (std::size_t k = 0; k < kCount; ++k) {
      // Each form in turn goes first, so that none always follows the same one.
      const std::size_t f = (k + static_cast<std::size_t>(round)) % kCount;
      const FormInfo& info = kForms[f];
      const double before = ProcessCpuMs();
      Outcome outcome = ReadAnswer(info.form, info.msgpack ? *msgpack : *json, decoder);
      cpuMs[f].push_back(ProcessCpuMs() - before);
      if (!first[f]) {
        first[f] = std::move(outcome);
      } else if (outcome != *first[f]) {
        return Fail(std::string(info.name) + " read the answer differently from one read to the " +
                    "next: " + first[f]->Describe() + ", then " + outcome.Describe());
      }
    }
  }
  for (std::size_t f = 0; f < kCount; ++f) {
    if (first[f]->verdict != "ok") {
      return Fail(std::string(kForms[f].name) + " did not read its answer: " + first[f]->verdict);
    }
    if (*first[f] != *first[0]) {
      return Fail(std::string(kForms[f].name) + " gave " + first[f]->Describe() + ", " +
                  std::string(kForms[0].name) + " " + first[0]->Describe());
    }
  }
  for (std::size_t f = 0; f < kCount; ++f) {
    std::printf("%s %.4f %llu\n", std::string(kForms[f].name).c_str(), Median(cpuMs[f]),
                static_cast<unsigned long long>(first[f]->rows));
  }
  return 0;
}
