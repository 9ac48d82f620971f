#pragma once
// Hosts a room movie. No Flash player exists here: a movie backend plays it, either an
// outside movie player program or an in-process scripted movie (tests). The host calls
// movie functions with ExternalInterface XML and hands the movie's calls to its owner,
// which may answer them while the call lasts. Calls nest: the movie may call the client
// from inside a function the client called.
#include <QLabel>
#include <QWidget>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/CallDepth.h"
#include "platform/ui/FlashXml.h"

class QSocketNotifier;

namespace tav::ui {

class FlashMovie {
public:
    class Client {
    public:
        // A call from the movie; returns the answer set during the call, if any.
        virtual std::optional<std::string> OnMovieCall(const std::string& request) = 0;
        // The movie connected or ended. Always from the event loop, never inside a call.
        virtual void OnMovieStateChanged() = 0;

    protected:
        ~Client() = default;
    };

    virtual ~FlashMovie() = default;
    void Attach(Client* client) { client_ = client; }

    virtual bool LoadMovie(int layer, const std::string& url) = 0;
    virtual void Play() = 0;
    // The movie's answer; nullopt when the call could not be made or was lost.
    virtual std::optional<std::string> CallFunction(const std::string& request) = 0;
    // One line for the host's surface.
    virtual std::string Description() const = 0;
    // The movie is gone for good: its player ended, its connection broke, or it never started.
    virtual bool Ended() const { return false; }
    // Its player could not be started at all.
    virtual bool NeverStarted() const { return false; }
    // The error number of that failed start; 0 when none is known.
    virtual int StartError() const { return 0; }

protected:
    Client* client_ = nullptr;
};

class FlashHost : public QWidget, private FlashMovie::Client {
public:
    // Without a movie the host shows `message` and every call fails.
    FlashHost(std::unique_ptr<FlashMovie> movie, const std::string& message, QWidget* parent = nullptr);
    ~FlashHost() override;

    bool HasMovie() const { return movie_ != nullptr; }
    FlashMovie* Movie() const { return movie_.get(); }

    bool LoadMovie(int layer, const std::string& url);
    void Play();
    std::optional<std::string> CallFunction(const std::string& request);

    // The owner's handler of the movie's calls (the FlashCall event).
    void SetFlashCallHandler(std::function<void(const std::string& request)> handler);
    // Answers the movie call being handled; ignored outside a call.
    void SetReturnValue(const std::string& value);
    // Number of movie calls being handled right now (nested calls count each).
    int CallDepth() const { return static_cast<int>(returns_.size()); }
    // Deletes the host (and its movie) now, or, while a call in either direction is under way,
    // hides it and deletes it once the outermost one has returned: a wait inside a call (a modal
    // box) runs the event loop, and the call's frames (the host's, its movie's) are still on the
    // stack below it. From then on the host passes on no call and no end of its movie.
    void DeleteWhenIdle();

    // Called once when the movie has ended, from the event loop.
    void SetMovieEndedHandler(std::function<void()> handler) { endedHandler_ = std::move(handler); }
    // A text shown in place of the movie's state.
    void SetMessage(const std::string& text);
    std::string Text() const;

private:
    std::optional<std::string> OnMovieCall(const std::string& request) override;
    void OnMovieStateChanged() override;
    void ShowState();

    std::unique_ptr<FlashMovie> movie_;
    std::function<void(const std::string&)> handler_;
    std::function<void()> endedHandler_;
    bool endedTold_ = false;
    std::vector<std::optional<std::string>> returns_;  // one slot per call being handled
    tav::ui::CallDepth calls_{this};                   // calls under way, both directions
    std::string message_;
    QLabel* label_;
};

// An in-process movie whose functions are written in C++ (tests).
class ScriptedMovie : public FlashMovie {
public:
    using Function = std::function<std::optional<std::string>(const FlashInvoke& call)>;

    ~ScriptedMovie() override;
    void Define(const std::string& name, Function f) { functions_[name] = std::move(f); }
    // The movie calls the client, as its ExternalInterface would.
    std::optional<std::string> CallClient(const std::string& request);
    std::optional<std::string> CallClient(const std::string& name, const std::vector<std::string>& args) {
        return CallClient(BuildFlashInvoke(name, args));
    }

    bool LoadMovie(int layer, const std::string& url) override;
    void Play() override;
    std::optional<std::string> CallFunction(const std::string& request) override;
    std::string Description() const override { return "scripted movie " + url_; }

    const std::string& Url() const { return url_; }
    bool Playing() const { return playing_; }
    // Every call the client made, in order; the raw requests too.
    std::vector<FlashInvoke> calls;
    std::vector<std::string> requests;
    std::function<void()> onPlay;
    std::function<void()> onDestroyed;

private:
    std::map<std::string, Function> functions_;
    std::string url_;
    bool playing_ = false;
};

// An outside movie player program. It is started with the arguments "--socket <path>"
// and connects to that Unix socket (in a private folder). Each message is one XML
// document preceded by its length as a 32-bit little-endian number:
//   to the player:   <load layer="0" url="..."/>  <play/>  <invoke .../>  <result>answer</result>
//   from the player: <invoke .../>  <result>answer</result>
// <result> holds the answer as text (empty: no answer) and always answers the innermost
// call still open, so calls nest in both directions. While the client waits for an
// answer it serves the player's calls.
class ExternalMoviePlayer : public FlashMovie {
public:
    explicit ExternalMoviePlayer(std::string program, int answerTimeoutMs = 10000);
    ~ExternalMoviePlayer() override;

    bool LoadMovie(int layer, const std::string& url) override;
    void Play() override;
    std::optional<std::string> CallFunction(const std::string& request) override;
    std::string Description() const override;
    bool Ended() const override { return ended_; }
    bool NeverStarted() const override { return started_ && pid_ <= 0; }
    // The errno of the program's spawn; 0 when it started or failed before the spawn.
    int StartError() const override { return startError_; }

    bool Connected() const { return conn_ >= 0; }
    pid_t Pid() const { return pid_; }
    static constexpr size_t kMaxMessage = 16u << 20;

private:
    bool Start();
    void OnAccept();
    void OnReadable();
    bool SendFrame(const std::string& frame);
    // Reads what is there; waitMs > 0 first waits that long for data. False on end or error.
    bool ReadSome(int waitMs);
    std::optional<std::string> NextFrame();
    void ServeCall(const std::string& request);
    // Closes the connection; a player once connected has then ended.
    void Disconnect();
    void OnPlayerExited();
    void NotifyState();

    std::string program_;
    int answerTimeoutMs_;
    pid_t pid_ = -1;
    int listen_ = -1;
    int conn_ = -1;
    std::string dir_, path_;
    QSocketNotifier* acceptNotifier_ = nullptr;
    QSocketNotifier* readNotifier_ = nullptr;
    int exitFd_ = -1;  // readable once the player process has ended
    QSocketNotifier* exitNotifier_ = nullptr;
    bool ended_ = false;
    std::vector<std::string> pending_;  // sent once the player connects
    std::string in_;
    int waiting_ = 0;                   // calls of ours waiting for an answer
    int serving_ = 0;                   // calls of the player being served
    bool started_ = false;
    int startError_ = 0;
    std::unique_ptr<QObject> guard_;    // context of queued work
};

}  // namespace tav::ui
