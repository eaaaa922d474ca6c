// Real-time scheduling is taken by the line threads themselves, never by the
// thread that turns it on.
#include "line/thread_priority.h"
#include "support/poll_fake_com.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace pellix::test {
namespace {

int PolicyOfThisThread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// The policy a new thread ends up with after applying the line priority.
int PolicyOfALineThread() {
    int policy = -1;
    std::thread([&] {
        ApplyLineThreadPriority();
        policy = PolicyOfThisThread();
    }).join();
    return policy;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(LineThreadPriority, OnlyLineThreadsThatApplyItAreRaised) {
    TPollTempLog log;
    const int mainPolicy = PolicyOfThisThread();
    EnableLineThreadPriority(false);
    EXPECT_EQ(PolicyOfALineThread(), SCHED_OTHER) << "off: nothing changes";

    EnableLineThreadPriority(true);
    const int first = PolicyOfALineThread();
    const int second = PolicyOfALineThread();
    EnableLineThreadPriority(false);
    EXPECT_EQ(PolicyOfThisThread(), mainPolicy) << "the thread that turned it on keeps its scheduling";
    if (first == SCHED_RR) {
        EXPECT_EQ(second, SCHED_RR);
        EXPECT_EQ(Count(log.Contents(), "SetPriorityClass fail"), 0u);
    } else {
        // Not permitted here: the threads run on as they were, and the log
        // says so once, not once per thread.
        EXPECT_EQ(first, SCHED_OTHER);
        EXPECT_EQ(Count(log.Contents(), "SetPriorityClass fail ! LastError="), 1u) << log.Contents();
        EXPECT_EQ(Count(log.Contents(), "the line runs at normal priority"), 1u) << log.Contents();
    }
}

// A refusal keeps the system's words and says in plain words what follows
// and how to allow real-time priority.
TEST(LineThreadPriority, RefusalTextSaysWhatItMeansAndWhatToDo) {
    const struct {
        int Rc;
        const char* SystemWords;
    } cases[] = {{EPERM, "LastError=1 (Operation not permitted)"}, {EINVAL, "LastError=22 (Invalid argument)"}};
    for (const auto& c : cases) {
        const std::string text = PriorityRefusalText(c.Rc);
        for (const char* part : {"SetPriorityClass fail ! ", c.SystemWords, "the line runs at normal priority",
                                 "LimitRTPRIO=1", "CAP_SYS_NICE"})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    }
}

} // namespace
} // namespace pellix::test
