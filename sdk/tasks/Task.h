#pragma once
// What the core holds in its task list: it initialises each task once, gives each a callback turn on
// the game's thread before the queue is drained, and un-initialises each at shutdown.
namespace sdk {

class Task {
public:
    virtual ~Task();

    // Called once, in list order, by the core's InitTask; the first non-zero answer stops it.
    virtual int Init() = 0;
    // Called for every task by the core's UnInit; the last non-zero answer is the core's answer.
    virtual int UnInit() = 0;
    // The task's turn inside OrlixPC_RunCallback, on the game's thread, before the queue is drained.
    virtual int RunCallback() = 0;

protected:
    Task() = default;
    Task(const Task&) = default;
    Task& operator=(const Task&) = default;
};

}  // namespace sdk
