/*
 * Hosts a room movie in a widget and provides two movie backends: an in-process scripted one and
 * an outside player program reached over a private Unix socket. FlashHost owns its FlashMovie and
 * attaches itself as that movie's client, so calls go out through CallFunction and come back
 * through OnMovieCall. Every call in either direction holds a CallDepth scope, so a DeleteWhenIdle
 * made during a modal wait only hides the host and defers the delete. ExternalMoviePlayer spawns
 * the program and frames each XML message with a 4-byte little-endian length. It queues load and
 * play until the player connects, and while a call waits it polls the socket itself, serving the
 * player's nested calls. State changes reach the client only through queued calls on guard_.
 */
#include "platform/ui/FlashHost.h"

#include <QContextMenuEvent>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/ByteOrder.h"
#include "platform/Process.h"

namespace tav::ui {

// ---------------------------------------------------------------- FlashHost

FlashHost::FlashHost(std::unique_ptr<FlashMovie> movie, const std::string& message, QWidget* parent)
    : QWidget(parent), movie_(std::move(movie)) {
    // The movie has no context menu.
    setContextMenuPolicy(Qt::PreventContextMenu);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(24, 24, 32));
    pal.setColor(QPalette::WindowText, QColor(210, 210, 220));
    setPalette(pal);
    label_ = new QLabel(this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);  // a program path or message, never markup
    // With a movie, message_ stays empty so ShowState shows the movie's Description; a later
    // SetMessage takes its place.
    if (!movie_) message_ = message;
    ShowState();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    // From here on the movie reports calls and state changes to this host; the destructor detaches
    // it again before the movie is destroyed.
    if (movie_) movie_->Attach(this);
}

FlashHost::~FlashHost() {
    // Detaching before the reset keeps anything the movie does while it is being destroyed from
    // reaching a host that is half gone.
    if (movie_) movie_->Attach(nullptr);
    movie_.reset();
}

void FlashHost::DeleteWhenIdle() {
    // While a call is under way CallDepth only marks the host released; hiding takes it off the
    // screen until the outermost Scope ends and deleteLater runs.
    if (!calls_.DeleteWhenIdle()) hide();
}

bool FlashHost::LoadMovie(int layer, const std::string& url) {
    if (!movie_) return false;
    // Counts this call, so a DeleteWhenIdle made during a wait inside the movie's load defers the
    // delete instead of freeing the frames below.
    tav::ui::CallDepth::Scope call(calls_);
    bool ok = movie_->LoadMovie(layer, url);
    ShowState();
    return ok;
}

void FlashHost::SetMessage(const std::string& text) {
    message_ = text;
    ShowState();
}

std::string FlashHost::Text() const { return label_->text().toStdString(); }

void FlashHost::ShowState() {
    // A set message wins; with no message the movie's state is shown; with neither, the label is
    // empty.
    label_->setText(QString::fromStdString(message_.empty() && movie_ ? movie_->Description() : message_));
}

void FlashHost::OnMovieStateChanged() {
    ShowState();
    // Once released, only the label updates; endedTold_ then keeps the ended handler to a single
    // call.
    if (calls_.Released()) return;
    if (movie_ && movie_->Ended() && !endedTold_) {
        endedTold_ = true;
        if (endedHandler_) endedHandler_();
    }
}

void FlashHost::Play() {
    if (!movie_) return;
    tav::ui::CallDepth::Scope call(calls_);
    movie_->Play();
}

std::optional<std::string> FlashHost::CallFunction(const std::string& request) {
    // A released host starts no new call and answers nullopt, just as it does without a movie.
    if (!movie_ || calls_.Released()) return std::nullopt;
    tav::ui::CallDepth::Scope call(calls_);
    return movie_->CallFunction(request);
}

void FlashHost::SetFlashCallHandler(std::function<void(const std::string&)> handler) { handler_ = std::move(handler); }

void FlashHost::SetReturnValue(const std::string& value) {
    // Only the innermost open call's slot is filled: a nested call pushes its own slot later, so
    // an answer set inside it does not reach the outer call.
    if (!returns_.empty()) returns_.back() = value;
}

std::optional<std::string> FlashHost::OnMovieCall(const std::string& request) {
    if (calls_.Released()) return std::nullopt;
    tav::ui::CallDepth::Scope call(calls_);
    // The fresh slot starts as nullopt, which is the answer when the handler never calls
    // SetReturnValue. Nested calls push and pop above it, so back() is this call's slot again when
    // the handler returns.
    returns_.emplace_back();
    if (handler_) handler_(request);
    std::optional<std::string> answer = std::move(returns_.back());
    returns_.pop_back();
    return answer;
}

// ---------------------------------------------------------------- ScriptedMovie

ScriptedMovie::~ScriptedMovie() {
    if (onDestroyed) onDestroyed();
}

std::optional<std::string> ScriptedMovie::CallClient(const std::string& request) {
    // With no client attached the movie's call gets no answer; otherwise the host handles it
    // synchronously.
    if (!client_) return std::nullopt;
    return client_->OnMovieCall(request);
}

bool ScriptedMovie::LoadMovie(int, const std::string& url) {
    // The layer is ignored and loading always succeeds; the url is kept for Description and Url.
    url_ = url;
    return true;
}

void ScriptedMovie::Play() {
    playing_ = true;
    if (onPlay) onPlay();
}

std::optional<std::string> ScriptedMovie::CallFunction(const std::string& request) {
    FlashInvoke call;
    requests.push_back(request);
    // Every raw request is recorded, but only parsed ones go into calls. An unparsable request
    // answers nullopt; an unknown function answers "<undefined/>".
    if (!ParseFlashInvoke(request, &call)) return std::nullopt;
    calls.push_back(call);
    auto it = functions_.find(call.name);
    if (it == functions_.end()) return std::string("<undefined/>");
    return it->second(call);
}

// ---------------------------------------------------------------- ExternalMoviePlayer

namespace {

std::string Frame(const std::string& xml) {
    uint32_t n = static_cast<uint32_t>(xml.size());
    std::string out;
    out.reserve(4 + xml.size());
    // Byte i holds bits 8i to 8i+7 of the length: a 300-byte document (0x12C) is preceded by 2C 01
    // 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += xml;
    return out;
}

std::string ResultFrame(const std::optional<std::string>& answer) {
    // No answer and an empty answer both become <result/>, which the protocol reads as no answer.
    // The answer is escaped so its own markup stays text.
    if (!answer || answer->empty()) return "<result/>";
    return "<result>" + EscapeXml(*answer) + "</result>";
}

}  // namespace

ExternalMoviePlayer::ExternalMoviePlayer(std::string program, int answerTimeoutMs)
    : program_(std::move(program)), answerTimeoutMs_(answerTimeoutMs), guard_(std::make_unique<QObject>()) {}

ExternalMoviePlayer::~ExternalMoviePlayer() {
    // guard_ is the context of queued lambdas that capture this; deleting it first discards the
    // ones not yet run.
    guard_.reset();  // drops queued work that refers to us
    delete acceptNotifier_;
    acceptNotifier_ = nullptr;
    delete readNotifier_;
    readNotifier_ = nullptr;
    delete exitNotifier_;
    exitNotifier_ = nullptr;
    if (exitFd_ >= 0) close(exitFd_);
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    if (listen_ >= 0) close(listen_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (pid_ > 0) {
        // The player ends when its socket closes; a stubborn one is asked, then made to.
        int code = 0;
        // The connection is already closed, so the player has seen its end. It gets one second to
        // exit, then SIGTERM and another second, then SIGKILL and a last wait that reaps it.
        if (!tav::WaitProcess(pid_, 1000, &code)) {
            kill(pid_, SIGTERM);
            if (!tav::WaitProcess(pid_, 1000, &code)) {
                kill(pid_, SIGKILL);
                tav::WaitProcess(pid_, -1, &code);
            }
        }
    }
}

std::string ExternalMoviePlayer::Description() const {
    std::string state = pid_ <= 0 ? "未启动" : ended_ ? "已结束" : conn_ >= 0 ? "已连接" : "未连接";
    return "房间影片由外部播放程序播放：" + program_ + "（" + state + "）";
}

bool ExternalMoviePlayer::Start() {
    // Start runs only once; later calls report whether that one spawn succeeded.
    if (started_) return pid_ > 0;
    started_ = true;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavmovie.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;  // mode 0700: only this user can connect
    dir_ = buf.data();
    path_ = dir_ + "/player.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size, so a long TMPDIR makes the start fail; dir_ is already set, so
    // the destructor still removes the folder.
    if (path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) return false;
    // A backlog of 1 suits the single player connection.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 1) != 0) return false;
    pid_ = tav::Spawn(program_, {"--socket", path_});
    if (pid_ <= 0) {
        // pid_ goes back to -1 so NeverStarted reports the failure; startError_ keeps errno as it
        // stands after the spawn.
        startError_ = errno;
        pid_ = -1;
        return false;
    }
    acceptNotifier_ = new QSocketNotifier(listen_, QSocketNotifier::Read);
    QObject::connect(acceptNotifier_, &QSocketNotifier::activated, [this] { OnAccept(); });
    // The player's end is seen even when it never connected.
    exitFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // When pidfd_open fails, the player's end is seen only through its connection breaking.
    if (exitFd_ >= 0) {
        exitNotifier_ = new QSocketNotifier(exitFd_, QSocketNotifier::Read);
        QObject::connect(exitNotifier_, &QSocketNotifier::activated, [this] { OnPlayerExited(); });
    }
    return true;
}

void ExternalMoviePlayer::OnPlayerExited() {
    // A pidfd stays readable after the exit, so the notifier is turned off to fire only once.
    exitNotifier_->setEnabled(false);
    // What the player said before it went is still served, unless a call of it is being served
    // right now (this runs in a wait inside that call): the room ends at once then.
    if (conn_ >= 0 && waiting_ == 0 && serving_ == 0) OnReadable();
    if (conn_ >= 0) {
        Disconnect();
    } else if (!ended_) {
        ended_ = true;
        NotifyState();
    }
}

void ExternalMoviePlayer::NotifyState() {
    QMetaObject::invokeMethod(
        guard_.get(),
        [this] {
            // Queued on guard_ so the client hears of state changes only from the event loop,
            // never inside a call, and never after the player is destroyed.
            if (client_) client_->OnMovieStateChanged();
        },
        Qt::QueuedConnection);
}

void ExternalMoviePlayer::OnAccept() {
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // A connection from another user is closed, and the socket keeps listening for the real
    // player.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(c);
        return;
    }
    // One player, one connection: the listening socket is no longer needed. (Its notifier is
    // deleted with the player: it is the one calling us now.)
    acceptNotifier_->setEnabled(false);
    close(listen_);
    listen_ = -1;
    unlink(path_.c_str());
    path_.clear();
    conn_ = c;
    readNotifier_ = new QSocketNotifier(conn_, QSocketNotifier::Read);
    QObject::connect(readNotifier_, &QSocketNotifier::activated, [this] { OnReadable(); });
    NotifyState();
    // Queued frames go out in order; when a send fails, Disconnect has already run and the rest
    // are dropped.
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& f : pending) {
        if (!SendFrame(f)) return;
    }
}

bool ExternalMoviePlayer::LoadMovie(int layer, const std::string& url) {
    if (!Start()) {
        // A player that cannot be started is gone for good, as one that died is: its owner
        // is told from the event loop.
        if (!ended_) {
            ended_ = true;
            NotifyState();
        }
        return false;
    }
    std::string frame = "<load layer=\"" + std::to_string(layer) + "\" url=\"" + EscapeXml(url) + "\"/>";
    // Before the player connects the frame is queued, and the load counts as done because the
    // spawn succeeded.
    if (conn_ >= 0) return SendFrame(frame);
    pending_.push_back(frame);
    return true;
}

void ExternalMoviePlayer::Play() {
    if (conn_ >= 0) {
        SendFrame("<play/>");
    } else if (started_ && pid_ > 0) {
        pending_.push_back("<play/>");
    }
}

bool ExternalMoviePlayer::SendFrame(const std::string& xml) {
    if (conn_ < 0) return false;
    std::string data = Frame(xml);
    size_t off = 0;
    // One answer timeout covers the whole frame, however many partial sends it takes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs_);
    while (off < data.size()) {
        ssize_t n = send(conn_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{conn_, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        break;
    }
    // A frame cut short would throw off every later length prefix, so the connection is closed
    // instead.
    if (off < data.size()) {
        Disconnect();
        return false;
    }
    return true;
}

bool ExternalMoviePlayer::ReadSome(int waitMs) {
    if (conn_ < 0) return false;
    if (waitMs > 0) {
        pollfd p{conn_, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, waitMs);
        } while (r < 0 && errno == EINTR);
        // A wait that ends with no data is no error; CallFunction judges the idle time itself.
        if (r == 0) return true;  // nothing yet
        if (r < 0) {
            Disconnect();
            return false;
        }
    }
    char buf[65536];
    for (;;) {
        ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            // The buffer may hold at most one largest frame plus its prefix; any more unread data
            // ends the connection.
            if (in_.size() > kMaxMessage + 4) {
                Disconnect();
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A return of 0 means the player closed its end.
        Disconnect();  // end of stream or error
        return false;
    }
}

std::optional<std::string> ExternalMoviePlayer::NextFrame() {
    if (in_.size() < 4) return std::nullopt;
    // With bytes 2C 01 00 00, n is 300, and the frame is complete once in_ holds 304 bytes.
    const uint32_t n = tav::GetLe32(reinterpret_cast<const uint8_t*>(in_.data()));
    if (n > kMaxMessage) {
        Disconnect();
        return std::nullopt;
    }
    if (in_.size() < 4 + static_cast<size_t>(n)) return std::nullopt;
    std::string frame = in_.substr(4, n);
    in_.erase(0, 4 + static_cast<size_t>(n));
    return frame;
}

void ExternalMoviePlayer::ServeCall(const std::string& request) {
    std::optional<std::string> answer;
    ++serving_;
    // serving_ keeps OnReadable and OnPlayerExited out while the client handles the call. The
    // result is sent even for nullopt, so the player's call always closes.
    if (client_) answer = client_->OnMovieCall(request);
    --serving_;
    SendFrame(ResultFrame(answer));
}

void ExternalMoviePlayer::OnReadable() {
    // A waiting call reads for itself; a call being served reads on once it is answered.
    if (waiting_ > 0 || serving_ > 0) return;
    // The notifier stays off while draining and is turned back on only while the connection lasts.
    if (readNotifier_) readNotifier_->setEnabled(false);
    ReadSome(0);
    while (auto frame = NextFrame()) {
        pugi::xml_document doc;
        if (!doc.load_string(frame->c_str())) continue;
        // Outside a call of ours only calls can come; stray answers are dropped.
        if (doc.child("invoke")) ServeCall(*frame);
    }
    if (readNotifier_ && conn_ >= 0) readNotifier_->setEnabled(true);
}

std::optional<std::string> ExternalMoviePlayer::CallFunction(const std::string& request) {
    if (conn_ < 0) return std::nullopt;
    if (!SendFrame(request)) return std::nullopt;
    ++waiting_;
    if (readNotifier_) readNotifier_->setEnabled(false);
    std::optional<std::string> answer;
    bool done = false;
    auto idleSince = std::chrono::steady_clock::now();
    while (!done && conn_ >= 0) {
        if (auto frame = NextFrame()) {
            idleSince = std::chrono::steady_clock::now();
            pugi::xml_document doc;
            if (!doc.load_string(frame->c_str())) continue;
            // A player's call is served here. Its handler may call CallFunction again, nested,
            // which reads and consumes its own result first, so the next result seen here answers
            // this call.
            if (doc.child("invoke")) {
                ServeCall(*frame);  // may call us again, nested
            } else if (pugi::xml_node r = doc.child("result")) {
                answer = std::string(r.text().as_string());
                done = true;
            }
            continue;
        }
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idleSince);
        // Idle time counts from the last frame, so a player busy with nested calls does not time
        // out.
        if (idle.count() >= answerTimeoutMs_) {
            // A player that does not answer is broken; a late answer must not be taken
            // for the answer of a later call.
            Disconnect();
            break;
        }
        // Each read waits at most 100 ms, or what is left of the timeout: with 10000 ms allowed
        // and 9950 ms idle, it waits 50 ms.
        ReadSome(static_cast<int>(std::min<long long>(100, answerTimeoutMs_ - idle.count())));
    }
    --waiting_;
    // Only the outermost call turns the notifier back on.
    if (waiting_ == 0 && readNotifier_ && conn_ >= 0) {
        readNotifier_->setEnabled(true);
        // Calls that arrived behind our answer are served from the event loop.
        if (in_.size() >= 4) QMetaObject::invokeMethod(guard_.get(), [this] { OnReadable(); }, Qt::QueuedConnection);
    }
    return answer;
}

void ExternalMoviePlayer::Disconnect() {
    // The notifier stays until the player goes: its signal may be the one that led here.
    if (readNotifier_) readNotifier_->setEnabled(false);
    // Checking conn_ makes a second Disconnect do nothing, so the client is told of the end only
    // once.
    if (conn_ >= 0) {
        close(conn_);
        conn_ = -1;
        ended_ = true;
        NotifyState();
    }
}

}  // namespace tav::ui
