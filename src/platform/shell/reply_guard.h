#pragma once
// The reply of one bridge call as the command handler gets it. The answer a
// command gives is the one the page gets: the first call of any copy claims
// the call at once (on whatever thread it runs) and hands its answer to the
// main thread. Only when the last copy goes without ever having been called
// does the page get "command gave no answer" instead. Later calls are dropped.

#include <functional>

#include "platform/shell/shell.h"

namespace shell {

inline constexpr const char* NO_ANSWER = "command gave no answer";

// Hands a job to the main thread; may run it at once when called there.
using PostFn = std::function<void(std::function<void()>)>;
// Answers the page; called through `post`, at most once per call, and let go
// on the thread that runs the posted job.
using DeliverFn = std::function<void(CommandReply)>;

ReplyFn guarded_reply(PostFn post, DeliverFn deliver);

}  // namespace shell
