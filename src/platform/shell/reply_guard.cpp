#include "platform/shell/reply_guard.h"

#include <atomic>
#include <memory>
#include <utility>

namespace shell {
namespace {

class Call {
  public:
    Call(PostFn post, DeliverFn deliver) : post_(std::move(post)), deliver_(std::move(deliver)) {}
    ~Call() {
        // The last copy may go on the main thread, where posting runs the job
        // at once: only a call that never answered may send the fallback.
        if (claim()) send({false, NO_ANSWER});
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    // Only after a won claim. The job takes `deliver` along, so what it holds
    // (the page's reply) is let go on the main thread, not where the last
    // copy of the reply function ends.
    void send(CommandReply reply) {
        post_([deliver = std::exchange(deliver_, nullptr), reply = std::move(reply)] {
            deliver(reply);
        });
    }

  private:
    PostFn post_;
    DeliverFn deliver_;
    std::atomic<bool> claimed_{false};
};

}  // namespace

ReplyFn guarded_reply(PostFn post, DeliverFn deliver) {
    auto call = std::make_shared<Call>(std::move(post), std::move(deliver));
    return [call](CommandReply reply) {
        if (call->claim()) call->send(std::move(reply));
    };
}

}  // namespace shell
