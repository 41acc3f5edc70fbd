/*
 * Pins the JSON of the queue records down to the byte, as queue.json and the page's answers depend
 * on it. A table of cases reads a text into a record and compares either the record written back
 * in compact form or the exact error. The later tests build jobs in code and check the pretty file
 * form, the compact forms, reading back what was written, and the refusal of a library path that
 * can't be put into JSON.
 */
#include "fetch/queue_records.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace download {
namespace {

using json::testing::Case;
using json::testing::check;
using json::testing::from_value;
using json::testing::text;

// The compact text shared by the cases that read the same job from an object and from an array. It
// shows that empty optionals are written as null, not left out.
constexpr std::string_view job_out =
    R"({"id":3,"kind":"install","gameSlug":"star-miner","library":"/games","channel":"beta",)"
    R"("platform":"linux-x64","status":"queued","buildId":"","error":null,"report":null,)"
    R"("progress":null})";

// The error texts carry positions, which show when a fault is noticed. A missing field is found
// only at the closing brace: `{"jobs":[]}` is 11 characters long and fails at column 11. A
// repeated key fails at the key itself: in `{"id":1,"id":2}` the second `"id"` ends at column 12,
// before its value and before the other missing fields matter.
TEST(QueueRecords, Golden) {
    // Each case holds a label, the reader, the input and the expected output, which begins with
    // `error: ` for a refusal. Unknown members such as `other` are skipped, and an enum may also
    // come as a one-key object such as `{"repair":null}`. The last case reads from a parsed value
    // instead of text, so its error has no line or column.
    const Case cases[] = {
        {"empty queue", text<QueueFile>, R"({"nextId":5,"jobs":[]})", R"({"nextId":5,"jobs":[]})"},
        {"next id is required", text<QueueFile>, R"({"jobs":[]})",
         "error: missing field `nextId` at line 1 column 11"},
        {"absent and null optionals read alike", text<Job>,
         R"({"id":3,"kind":"install","gameSlug":"star-miner","library":"/games","channel":"beta",
             "platform":"linux-x64","status":"queued","buildId":"","error":null,"other":{"x":[1]}})",
         job_out},
        {"array form", text<Job>,
         R"([3,"install","star-miner","/games","beta","linux-x64","queued","",null,null,null])",
         job_out},
        {"array form without the optionals", text<Job>,
         R"([3,"install","star-miner","/games","beta","linux-x64","queued",""])",
         "error: invalid length 8, expected struct Job with 11 elements at line 1 column 66"},
        {"build id missing", text<Job>,
         R"({"id":3,"kind":"install","gameSlug":"s","library":"/g","channel":"beta",)"
         R"("platform":"linux-x64","status":"queued"})",
         "error: missing field `buildId` at line 1 column 113"},
        {"build id null", text<Job>,
         R"({"id":3,"kind":"install","gameSlug":"s","library":"/g","channel":"beta",)"
         R"("platform":"linux-x64","status":"queued","buildId":null})",
         "error: invalid type: null, expected a string at line 1 column 127"},
        {"status in another case", text<Job>,
         R"({"id":3,"kind":"install","gameSlug":"s","library":"/g","channel":"beta",)"
         R"("platform":"linux-x64","status":"Queued","buildId":""})",
         "error: unknown variant `Queued`, expected one of `queued`, `running`, `paused`, `done`, "
         "`failed`, `cancelled` at line 1 column 112"},
        {"status as a one-key object", text<Job>,
         R"({"id":1,"kind":{"repair":null},"gameSlug":"s","library":"/g","channel":"stable",)"
         R"("platform":"macos-x64","status":"paused","buildId":"b1"})",
         R"({"id":1,"kind":"repair","gameSlug":"s","library":"/g","channel":"stable",)"
         R"("platform":"macos-x64","status":"paused","buildId":"b1","error":null,"report":null,)"
         R"("progress":null})"},
        {"repeated key", text<Job>, R"({"id":1,"id":2})",
         "error: duplicate field `id` at line 1 column 12"},
        {"negative id", text<Job>, R"({"id":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {"error, report and progress", text<Job>,
         R"({"id":9,"kind":"uninstall","gameSlug":"s","library":"/g","channel":"internal",)"
         R"("platform":"windows-x64","status":"failed","buildId":"b",)"
         R"("error":{"message":"Disk full.","code":"disk-full"},)"
         R"("report":{"stateTrusted":true,"leftovers":[],"folderRemoved":false,"filesRemoved":2},)"
         R"("progress":{"phase":"uninstalling","bytesDone":1,"bytesTotal":2,"bytesPerSecond":0}})",
         R"({"id":9,"kind":"uninstall","gameSlug":"s","library":"/g","channel":"internal",)"
         R"("platform":"windows-x64","status":"failed","buildId":"b",)"
         R"("error":{"code":"disk-full","message":"Disk full."},)"
         R"("report":{"filesRemoved":2,"folderRemoved":false,"leftovers":[],"stateTrusted":true},)"
         R"("progress":{"phase":"uninstalling","bytesDone":1,"bytesTotal":2,"bytesPerSecond":0,)"
         R"("etaSeconds":null}})"},
        {"unknown phase", text<ProgressSnapshot>,
         R"({"phase":"waiting","bytesDone":1,"bytesTotal":2,"bytesPerSecond":0})",
         "error: unknown variant `waiting`, expected one of `preparing`, `downloading`, "
         "`verifying`, `installing`, `uninstalling` at line 1 column 18"},
        {"error needs both texts", text<JobError>, R"({"code":"x"})",
         "error: missing field `message` at line 1 column 12"},
        {"from a value", from_value<QueueFile>, R"({"jobs":[],"nextId":1.5})",
         "error: invalid type: floating point `1.5`, expected u64"},
    };
    check(cases);
}

// Kind, status and platform keep their defaults. The pretty text below expects `linux-x64`, so it
// relies on `contracts::this_platform` being that.
Job sample_job() {
    Job job;
    job.id = 3;
    job.gameSlug = "star-miner";
    job.library = "/games";
    job.channel = contracts::GameChannel::beta;
    return job;
}

TEST(QueueRecords, FileFormIsTheCompactFormPrettyPrinted) {
    Job job = sample_job();
    // The keys are given out of order on purpose of the check: the expected text has them sorted,
    // with `alreadyCurrent` first and `version` last.
    job.report = json::parse(R"({"version":"1.2","alreadyCurrent":false,"buildId":"b"})").value();
    // The numbers agree with each other: (20 - 10) bytes left at 5 bytes/s take 2 s.
    job.progress = ProgressSnapshot{ProgressPhase::downloading, 10, 20, 5, 2};
    const QueueFile file{4, {job}};
    EXPECT_EQ(queue_file_text(file), R"({
  "nextId": 4,
  "jobs": [
    {
      "id": 3,
      "kind": "install",
      "gameSlug": "star-miner",
      "library": "/games",
      "channel": "beta",
      "platform": "linux-x64",
      "status": "queued",
      "buildId": "",
      "error": null,
      "report": {
        "alreadyCurrent": false,
        "buildId": "b",
        "version": "1.2"
      },
      "progress": {
        "phase": "downloading",
        "bytesDone": 10,
        "bytesTotal": 20,
        "bytesPerSecond": 5,
        "etaSeconds": 2
      }
    }
  ]
})");
    const auto compact = job_text(job);
    ASSERT_TRUE(compact.has_value());
    // The list form is the single form inside brackets, so a job reads the same whether it is sent
    // alone or in a list.
    EXPECT_EQ(jobs_text({job}), "[" + *compact + "]");
    // Reading back must give an equal record, report included, or a queue would change with each
    // save and load.
    EXPECT_EQ(read_queue_file(*queue_file_text(file)), file);
}

TEST(QueueRecords, LibraryPathThatIsNotUtf8CannotBeWritten) {
    Job job = sample_job();
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path can't be a JSON string.
    job.library = "/games/\xff";
    const std::string message = "path contains invalid UTF-8 characters";
    // The valid job comes first, so this fails if only the first path is checked.
    EXPECT_EQ(queue_file_text(QueueFile{1, {sample_job(), job}}).error().message(), message);
    // The compact forms refuse the path with the same message, as all three share one check.
    EXPECT_EQ(job_text(job).error().message(), message);
    EXPECT_EQ(jobs_text({job}).error().message(), message);
}

}  // namespace
}  // namespace download
