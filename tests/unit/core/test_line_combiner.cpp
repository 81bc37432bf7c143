// The line combiner: every line handed over is written once, in order per
// thread, by one writer at a time; a thread alone writes its own line
// before Add returns; a thread that comes while a writer works returns at
// once and the writer writes its line; a writer that logs through its own
// combiner does not wait for itself; a full queue holds its senders back;
// Flush gives up within its time limit; under many threads queueing while
// others write, no line is lost, doubled, cut or left waiting.
#include "core/line_combiner.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The file the combiner writes to: what it received, and checks that no
// two batches were ever written at once.
struct Sink {
    std::mutex mutex;
    std::string written;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> batches{0};
    // Batches (numbered from 1) that wait for `release` before they are
    // written: the first `hold_batches` of them.
    int hold_batches = 0;
    std::atomic<int> holding{0}; // the number of the batch waiting, 0: none
    std::mutex gate_mutex;
    std::condition_variable gate;
    int released = 0; // batches allowed to go on

    static void write(void* context, const char* data, size_t length) {
        Sink* sink = static_cast<Sink*>(context);
        if (sink->inside.fetch_add(1) != 0)
            sink->overlapped = true;
        int number = sink->batches.fetch_add(1) + 1;
        if (number <= sink->hold_batches) {
            sink->holding = number;
            std::unique_lock<std::mutex> lock(sink->gate_mutex);
            sink->gate.wait(lock, [sink, number] { return sink->released >= number; });
            sink->holding = 0;
        }
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            sink->written.append(data, length);
        }
        sink->inside.fetch_sub(1);
    }
    void release() {
        std::lock_guard<std::mutex> lock(gate_mutex);
        released++;
        gate.notify_all();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    void wait_holding(int number) {
        for (int i = 0; i < 5000 && holding != number; i++)
            usleep(1000);
        ASSERT_EQ(holding.load(), number);
    }
};

// The lines "<thread> <number>" of `threads` threads, `lines` each: every
// one there once, each thread's in order.
void expect_each_line_once_in_order(const std::string& written, int threads, int lines) {
    std::istringstream text(written);
    std::map<int, int> next;
    int t, i, count = 0;
    while (text >> t >> i) {
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t]++;
        count++;
    }
    EXPECT_EQ(count, threads * lines);
}

TEST(LineCombiner, EveryLineOnceInOrderPerThreadOneWriterAtATime) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    const int threads = 8, lines = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&combiner, t] {
            for (int i = 0; i < lines; i++) {
                std::string line = std::to_string(t) + " " + std::to_string(i) + "\n";
                combiner.Add(line.data(), line.size());
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_TRUE(combiner.Flush(0)); // nothing left behind
    EXPECT_FALSE(sink.overlapped.load());

    expect_each_line_once_in_order(sink.text(), threads, lines);
}

TEST(LineCombiner, AThreadAloneWritesItsLineBeforeAddReturns) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    combiner.Add("one\n", 4);
    EXPECT_EQ(sink.text(), "one\n");
    combiner.Add("two\n", 4);
    EXPECT_EQ(sink.text(), "one\ntwo\n");
    EXPECT_EQ(sink.batches.load(), 2);
}

// A batch writer that logs (a failure to open the file, say) hands its line
// to its own combiner: it is written in a further batch before its writer
// returns, and nobody waits for ever.
struct LoggingWriter {
    LineCombiner* combiner = nullptr;
    std::string written;
    static void write(void* context, const char* data, size_t length) {
        LoggingWriter* self = static_cast<LoggingWriter*>(context);
        self->written.append(data, length);
        if (std::string(data, length).find("first") != std::string::npos) {
            self->combiner->Add("from the writer\n", 16);
            EXPECT_FALSE(self->combiner->Flush(100)); // its own lines wait for it
        }
    }
};

TEST(LineCombiner, WriterThatLogsThroughItsOwnCombiner) {
    LoggingWriter writer;
    LineCombiner combiner(LoggingWriter::write, &writer);
    writer.combiner = &combiner;
    combiner.Add("first\n", 6);
    EXPECT_EQ(writer.written, "first\nfrom the writer\n");
}

// Threads that come while the writer is at work leave their lines to it
// and return at once, whichever of its batches it is on; it writes them
// before it returns. Flush gives up while nothing can be written.
TEST(LineCombiner, ThreadsThatComeWhileAWriterWorksReturnAtOnce) {
    Sink sink;
    sink.hold_batches = 2;
    LineCombiner combiner(Sink::write, &sink);
    std::thread writer([&] { combiner.Add("held\n", 5); });
    sink.wait_holding(1);

    std::thread early([&] { combiner.Add("early\n", 6); });
    early.join(); // returns while the first batch is still held
    EXPECT_EQ(sink.text(), "");
    EXPECT_FALSE(combiner.Flush(50));

    sink.release();
    sink.wait_holding(2); // the writer's second batch: the early line
    // One after the other, so that their order is known: neither waits for
    // the held batch.
    std::thread late([&] { combiner.Add("late\n", 5); });
    late.join();
    std::thread later([&] { combiner.Add("later\n", 6); });
    later.join();
    EXPECT_EQ(sink.text(), "held\n");

    sink.release();
    writer.join(); // the writer's third batch: both late lines
    EXPECT_EQ(sink.text(), "held\nearly\nlate\nlater\n");
    EXPECT_EQ(sink.batches.load(), 3);
    EXPECT_TRUE(combiner.Flush(0));
}

TEST(LineCombiner, FullQueueHoldsItsSendersBackUntilAWriterTakesIt) {
    Sink sink;
    sink.hold_batches = 1;
    LineCombiner combiner(Sink::write, &sink);
    std::thread writer([&] { combiner.Add("held\n", 5); });
    sink.wait_holding(1);

    std::string big(LineCombiner::QUEUE_LIMIT, 'x');
    big.back() = '\n';
    combiner.Add(big.data(), big.size()); // left to the writer: returns
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        combiner.Add("after\n", 6);
        returned = true;
    });
    usleep(50000);
    EXPECT_FALSE(returned.load());
    sink.release();
    sender.join();
    writer.join();
    EXPECT_TRUE(combiner.Flush(5000));
    EXPECT_EQ(sink.text(), "held\n" + big + "after\n");
}

// Deferred writing: lines wait on the queue (Add reports the first of a
// batch, so that its owner arranges a Flush) until a Flush writes them in
// one batch, or until a batch's worth has gathered, which the thread that
// completes it writes; lines still come out once each, in order. Deferring
// switched off writes at once again.
TEST(LineCombiner, DeferredLinesWaitForAFlushOrAWholeBatch) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    combiner.Defer(16);
    EXPECT_TRUE(combiner.Add("one\n", 4));
    EXPECT_FALSE(combiner.Add("two\n", 4));
    EXPECT_EQ(sink.text(), "");
    EXPECT_TRUE(combiner.Flush(0));
    EXPECT_EQ(sink.text(), "one\ntwo\n");
    EXPECT_EQ(sink.batches.load(), 1);

    // After a flush the next line is the first of a new batch; the line
    // that brings the queue to 16 bytes sends the batch.
    EXPECT_TRUE(combiner.Add("three\n", 6));
    EXPECT_FALSE(combiner.Add("four\n", 5));
    EXPECT_EQ(sink.batches.load(), 1);
    EXPECT_FALSE(combiner.Add("five\n", 5));
    EXPECT_EQ(sink.text(), "one\ntwo\nthree\nfour\nfive\n");
    EXPECT_EQ(sink.batches.load(), 2);
    EXPECT_TRUE(combiner.Flush(0));
    EXPECT_EQ(sink.batches.load(), 2); // nothing was left

    combiner.Defer(0);
    EXPECT_FALSE(combiner.Add("six\n", 4));
    EXPECT_EQ(sink.text(), "one\ntwo\nthree\nfour\nfive\nsix\n");
}

// A line that may not wait goes at once, and the deferred lines before it
// go in the same batch, ahead of it.
TEST(LineCombiner, ALineThatMayNotWaitTakesTheWaitingOnesAlong) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    combiner.Defer(1 << 16);
    EXPECT_TRUE(combiner.Add("routine one\n", 12));
    EXPECT_FALSE(combiner.Add("routine two\n", 12));
    EXPECT_EQ(sink.text(), "");
    EXPECT_FALSE(combiner.Add("warning\n", 8, false));
    EXPECT_EQ(sink.text(), "routine one\nroutine two\nwarning\n");
    EXPECT_EQ(sink.batches.load(), 1);
    EXPECT_TRUE(combiner.Add("routine three\n", 14));
    EXPECT_EQ(sink.batches.load(), 1);
    EXPECT_TRUE(combiner.Flush(0));
    EXPECT_EQ(sink.text(), "routine one\nroutine two\nwarning\nroutine three\n");
}

// Many threads deferring at once, a flusher taking what waits: every line
// is written once, in order per thread, by one writer at a time.
TEST(LineCombiner, DeferredLinesFromManyThreadsComeOutOnceInOrder) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    combiner.Defer(4096);
    std::atomic<bool> stop{false};
    std::atomic<int> firsts{0};
    std::thread flusher([&] {
        while (!stop.load()) {
            combiner.Flush(0);
            usleep(1000);
        }
    });
    const int threads = 8, lines = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&combiner, &firsts, t] {
            for (int i = 0; i < lines; i++) {
                std::string line = std::to_string(t) + " " + std::to_string(i) + "\n";
                if (combiner.Add(line.data(), line.size()))
                    firsts++;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    stop = true;
    flusher.join();
    EXPECT_TRUE(combiner.Flush(0));
    EXPECT_FALSE(sink.overlapped.load());
    EXPECT_GE(firsts.load(), 1);

    expect_each_line_once_in_order(sink.text(), threads, lines);
}

} // namespace

namespace {

// The line `number` of thread `thread`: its own length and filling, so that
// a line cut, mixed with another or written twice shows.
std::string numbered_line(int thread, int number) {
    std::string filling(static_cast<size_t>((number * 7 + thread) % 97), char('a' + thread % 26));
    return std::to_string(thread) + " " + std::to_string(number) + " " + filling + "\n";
}

// Every line of `threads` threads, `lines` each, is in `written` once,
// whole, each thread's in order, and nothing else is.
void expect_each_numbered_line_once_whole(const std::string& written, int threads, int lines) {
    std::vector<int> next(static_cast<size_t>(threads), 0);
    size_t start = 0;
    int count = 0;
    while (start < written.size()) {
        size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its end at " << start;
        std::string line = written.substr(start, end + 1 - start);
        start = end + 1;
        int thread = -1, number = -1;
        ASSERT_EQ(sscanf(line.c_str(), "%d %d", &thread, &number), 2) << line;
        ASSERT_TRUE(thread >= 0 && thread < threads) << line;
        ASSERT_EQ(number, next[static_cast<size_t>(thread)]) << "thread " << thread;
        ASSERT_EQ(line, numbered_line(thread, number));
        next[static_cast<size_t>(thread)]++;
        count++;
    }
    EXPECT_EQ(count, threads * lines);
}

// The owner of a deferring combiner, as the logs have it: a flusher that
// writes what waits only when Add has reported the first line of a batch.
class FlushOnRequest {
public:
    explicit FlushOnRequest(LineCombiner& combiner)
        : combiner_(combiner), thread_([this] { Run(); }) {}
    void Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_++;
        wake_.notify_one();
    }
    // Serves the requests made so far, then ends.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }
    bool AllFlushesWhole() const { return failed_flushes_.load() == 0; }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return served_ < requested_ || stopping_; });
            if (served_ == requested_)
                return;
            served_ = requested_;
            lock.unlock();
            if (!combiner_.Flush(30000))
                failed_flushes_++;
            lock.lock();
        }
    }

    LineCombiner& combiner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    long requested_ = 0, served_ = 0;
    bool stopping_ = false;
    std::atomic<int> failed_flushes_{0};
    std::thread thread_;
};

// Many threads queue lines while others are writing: lines that may wait
// and lines that may not, writing at once or deferred by batches of
// several sizes. Every line reaches the file once and whole, each thread's
// in order, one batch at a time; and the flushes that Add asks for are
// enough: none is left waiting once they are done, without a Flush of the
// test's own. (A thread that looks at its line once the queue has it reads
// what a writer may have relinked or freed: the sanitizers see it here, and
// a wrong answer about the first of a batch leaves lines waiting.)
class LineCombinerUnderLoad : public ::testing::TestWithParam<size_t> {};

TEST_P(LineCombinerUnderLoad, EveryLineOnceWholeAndNoneLeftWaiting) {
    Sink sink;
    LineCombiner combiner(Sink::write, &sink);
    combiner.Defer(GetParam());
    FlushOnRequest flusher(combiner);
    const int threads = 16, lines = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&combiner, &flusher, t] {
            for (int i = 0; i < lines; i++) {
                std::string line = numbered_line(t, i);
                // Every fourth thread also sends lines that may not wait,
                // becoming a writer among the others.
                bool may_wait = t % 4 != 0 || i % 8 != 0;
                if (combiner.Add(line.data(), line.size(), may_wait))
                    flusher.Request();
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    flusher.Stop();
    EXPECT_TRUE(flusher.AllFlushesWhole());
    EXPECT_FALSE(sink.overlapped.load());

    expect_each_numbered_line_once_whole(sink.text(), threads, lines);
    EXPECT_TRUE(combiner.Flush(0)); // nothing was left behind
}

// Written at once; deferred by a batch a few lines fill; deferred by a
// batch that takes thousands of lines, so that flushes write most of them.
INSTANTIATE_TEST_SUITE_P(Batches, LineCombinerUnderLoad,
                         ::testing::Values(size_t{0}, size_t{256}, size_t{1} << 18));

} // namespace
