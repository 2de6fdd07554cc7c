// One window for the files of one request: Explorer starts the program once per chosen file, so
// a later start hands its paths to the window that is already open and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

class QLockFile;
class QTimer;

namespace travik {

// The paths a start was given: each argument after the program's name, unchanged.
QStringList paths_from_arguments(const QStringList& arguments);

// The user's own hand-over folder in the system's temporary folder.
QString default_hand_over_folder();

// The hand-over between starts of the program, through files in a folder that only the first
// window watches; it holds a lock file there for as long as it lives, so the others know it is
// there. Needs only the file system, so it works the same on every platform.
class SingleInstance : public QObject {
  public:
    explicit SingleInstance(QString folder = default_hand_over_folder());
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Whether this start is the first: it then holds the lock until it is destroyed.
    bool try_serve();

    // Leaves the paths for the first window and waits up to wait for it to take them. False when
    // that window has gone away meanwhile (the paths are taken back): this start should serve.
    bool hand_over(const QStringList& paths,
                   std::chrono::milliseconds wait = std::chrono::seconds(5));

    // Serving only: every 100 ms, gives each set of paths handed over to receive, oldest first.
    void listen(std::function<void(const QStringList&)> receive);

    // Takes what is waiting now; listen calls it on its timer.
    void take_hand_overs();

  private:
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::function<void(const QStringList&)> receive_;
    QTimer* timer_ = nullptr;
};

// Hands the paths over to a window that is already open (true: this start is finished), or
// makes this start the serving one (false). Without paths a start never hands over.
bool hand_over_to_open_window(SingleInstance& instance, const QStringList& paths);

}  // namespace travik
