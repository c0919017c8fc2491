// Headless Chromium driven through its DevTools protocol on a pipe: the page
// is loaded, then asked for what its window.result promise gives. Unlike a
// DOM dump at the end of a virtual-time budget, this waits for work that
// runs off the page's main thread (image decoding).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {
namespace {

// The text of JSON string value `key` in `message` (escapes resolved).
std::string json_string(const std::string& message, const std::string& key) {
    // A plain text search, not a parse: the first match at any depth wins, and the colon must be
    // followed directly by a quote. A missing key or a value that is not a string gives an empty
    // text.
    const std::string lead = "\"" + key + "\":\"";
    const size_t from = message.find(lead);
    if (from == std::string::npos) return {};
    std::string text;
    for (size_t i = from + lead.size(); i < message.size() && message[i] != '"'; ++i) {
        if (message[i] != '\\' || i + 1 >= message.size()) {
            text += message[i];
            continue;
        }
        const char c = message[++i];
        if (c == 'n') {
            text += '\n';
        } else if (c == 't') {
            text += '\t';
        } else if (c == 'u' && i + 4 < message.size()) {
            const unsigned code = std::stoul(message.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) {
                text += static_cast<char>(code);
            } else if (code < 0x800) {
                text += static_cast<char>(0xC0 | (code >> 6));
                text += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                text += static_cast<char>(0xE0 | (code >> 12));
                text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                text += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            text += c;  // \" \\ \/
        }
    }
    return text;
}

// One Chromium process and the two pipes to it. call writes a command and reads messages until its
// answer comes, putting the others into events_, where wait_for_event looks first. It has no lock,
// so one thread must do all the calls.
class DevTools {
  public:
    DevTools(const std::string& chromium, const std::string& profile, int timeout_s)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s)) {
        int to[2], from[2];
        // Close-on-exec keeps the parent's pipe ends out of Chromium; if it held the write end of
        // its own command pipe, it would never see that pipe close.
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // The ends are first copied to 10 or above, because the pipes may themselves occupy 3 or 4
        // and the first dup2 could overwrite an end still needed. Descriptors made by dup2 stay
        // open across execv.
        if (pid_ == 0) {
            // Chromium reads commands on descriptor 3 and answers on 4.
            const int r = fcntl(to[0], F_DUPFD, 10), w = fcntl(from[1], F_DUPFD, 10);
            dup2(r, 3);
            dup2(w, 4);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::vector<std::string> args = {chromium,
                                                   "--headless",
                                                   "--no-sandbox",
                                                   "--disable-gpu",
                                                   "--no-first-run",
                                                   "--disable-background-networking",
                                                   "--disable-component-update",
                                                   "--disable-sync",
                                                   "--allow-file-access-from-files",
                                                   "--user-data-dir=" + profile,
                                                   "--remote-debugging-pipe",
                                                   "about:blank"};
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(chromium.c_str(), argv.data());
            // Reached only when execv fails; _exit skips the parent's exit handlers and buffered
            // output, which fork copied.
            _exit(127);
        }
        // The parent drops the child's ends; with from[1] still open here, read would never report
        // that Chromium ended.
        close(to[0]);
        close(from[1]);
        in_ = to[1];
        out_ = from[0];
    }

    ~DevTools() {
        close(in_);
        close(out_);
        // Chromium closes once its pipe does; a hung one is ended.
        for (int i = 0; i < 100; ++i) {
            // Returns 0 while the child runs. 100 tries of 50 ms give it about 5 seconds before
            // SIGKILL, and the last waitpid reaps it so that no zombie stays.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // Sends a command and returns its answer; events that come first are kept.
    std::string call(const std::string& method, const std::string& params = "{}",
                     const std::string& session = "") {
        const int id = ++id_;
        std::string message =
            "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
        message += "}";
        // A NUL ends each message on the pipe. It needs push_back, as appending the literal "\0"
        // would add nothing.
        message.push_back('\0');
        if (::write(in_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
            throw std::runtime_error("chromium does not take commands");
        // The comma belongs to the match: without it, the lead for id 1 would also fit an answer
        // to id 12.
        const std::string lead = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            std::string reply = receive();
            if (reply.rfind(lead, 0) == 0) {
                // A result may itself hold an "error" key, so only an answer without any result
                // counts as failed.
                if (reply.find("\"error\":") != std::string::npos &&
                    reply.find("\"result\":") == std::string::npos)
                    throw std::runtime_error(method + ": " + reply);
                return reply;
            }
            events_ += reply;
        }
    }

    // Events are never removed from events_, so one that arrived during an earlier call counts,
    // and a second wait for the same method returns at once.
    void wait_for_event(const std::string& method) {
        const std::string key = "\"method\":\"" + method + "\"";
        while (events_.find(key) == std::string::npos) events_ += receive();
    }

  private:
    // Gives the next whole message without its NUL. One read may bring part of a message or
    // several, so the rest stays in buffer_ for the next call.
    std::string receive() {
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                std::string message = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return message;
            }
            // What remains of the single deadline set in the constructor, which covers the
            // object's whole life and not each call.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("chromium did not answer in time");
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupting signal goes round again, where the deadline is checked
            // anew.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("chromium ended");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int id_ = 0;
    std::string buffer_;
    std::string events_;
};

}  // namespace

std::string browser_result(const std::string& url, int timeout_s) {
    const std::string chromium = find_program("chromium");
    if (chromium.empty())
        throw std::runtime_error("chromium is not installed: scripts/deps.sh installs it");
    // Declared before `tools` and so destroyed after it: Chromium has ended by the time its
    // profile folder goes.
    TempDir profile;
    DevTools tools(chromium, profile.path().string(), timeout_s);
    const std::string target =
        json_string(tools.call("Target.createTarget", R"({"url":"about:blank"})"), "targetId");
    // With `flatten`, commands for the page carry the session id at their top level, which is
    // where call puts it.
    const std::string session = json_string(
        tools.call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})"),
        "sessionId");
    // Must come before the navigation, as page events are not reported until the domain is
    // enabled.
    tools.call("Page.enable", "{}", session);
    std::string quoted;
    for (char c : url) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    tools.call("Page.navigate", R"({"url":")" + quoted + R"("})", session);
    tools.wait_for_event("Page.loadEventFired");
    // Looks every 20 ms until the page has set window.result, which may happen after the load
    // event. A rejected promise comes back as text starting with "error ". Only single quotes are
    // used, because the script is pasted unescaped into a JSON string.
    const std::string wait =
        "new Promise(done => { const look = () => window.result ? "
        "window.result.then(done, e => done('error ' + e)) : setTimeout(look, 20); look(); })";
    const std::string reply = tools.call(
        "Runtime.evaluate",
        R"({"expression":")" + wait + R"(","awaitPromise":true,"returnByValue":true})", session);
    tools.call("Browser.close");
    // Empty when the promise gave something other than a string, such as a number.
    return json_string(reply, "value");
}

// Percent-encodes byte by byte and keeps slashes, so folders stay separate: `a b/c.png` becomes
// `a%20b/c.png`. The unsigned type matters, since a negative char would be invalid for isalnum and
// as an index into `hex`.
std::string url_encoded(const std::string& path) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) ||
            std::string("-_.~/").find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace testkit
