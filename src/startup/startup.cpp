/*
 * Builds the application context on a thread of its own, then assembles the shell app from the
 * core's hooks and hands control to its event loop. run first registers single-instance handling
 * (which raises the running main window), the URL opener and each non-empty hook on the builder.
 * Only then does it build the context, build the app and call recover before shell::run. A failure
 * to start the context thread, build the context or build the app goes through fatal, which prints
 * the message to standard error and exits the process.
 */
#include "startup/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "startup/app_context.h"

namespace startup {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Carries the outcome back from the worker thread: context is set on success, and error holds the
// exception text otherwise.
struct ContextJob {
    std::optional<shell::AppContext> context;
    std::string error;
};

// Thread routine: every exception is caught here and turned into job->error, so none leaves the
// routine; context stays empty on failure.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = app_context::build_app_context(app_context::embedded_assets());
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(101);
}

// The context is built on a thread of its own with an 8 MiB stack, and joined.
shell::AppContext context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // When setting the stack size fails, err keeps that failure, no thread is created and thread
    // is never joined.
    int err = pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attr, build_context, &job);
    // Destroyed whether or not creation succeeded; destroying the attribute does not affect a
    // thread already created with it.
    pthread_attr_destroy(&attr);
    if (err != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    // job lives on this frame, so the thread must finish before its fields are read or the frame
    // is left.
    pthread_join(thread, nullptr);
    if (!job.context) fatal("failed to create the tovrin application context: " + job.error);
    return std::move(*job.context);
}

}  // namespace

// The lambda captures app by reference, so app must still exist whenever run_on_main runs it.
void show_main_window(shell::App& app) {
    app.run_on_main([&app] {
        (void)app.unminimize_window("main");
        (void)app.show_window("main");
        (void)app.focus_window("main");
    });
}

void handle_second_instance(shell::App& app, std::vector<std::string>, std::string) {
    show_main_window(app);
}

void run() {
    CoreHooks hooks = core_hooks();
    shell::Builder builder;
    builder.single_instance(handle_second_instance);
    builder.url_opener();
    if (hooks.manage_state) hooks.manage_state(builder);
    if (hooks.setup_tray) builder.setup(hooks.setup_tray);
    if (hooks.window_event) builder.on_window_event(hooks.window_event);
    if (hooks.command) builder.on_command(hooks.command);
    // Built only after the builder is fully configured; a context failure ends the process before
    // build is tried.
    shell::AppContext context = context_on_thread();
    auto app = builder.build(std::move(context));
    if (!app) fatal("error while building tovrin application: " + app.error());
    // recover gets the built app before shell::run takes ownership of it.
    if (hooks.recover) hooks.recover(**app);
    shell::run(std::move(*app), hooks.run_event);
}

}  // namespace startup
