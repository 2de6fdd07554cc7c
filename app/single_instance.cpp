#include "app/single_instance.h"

#include <algorithm>
#include <thread>

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

namespace travik {

namespace {

constexpr auto HAND_OVER_SUFFIX = QLatin1String(".paths");
// A hand-over this old was left by a start whose window went away before taking it.
constexpr qint64 STALE_HAND_OVER_MS = 10'000;
constexpr int POLL_MS = 100;

QString lock_path(const QString& folder) {
    return folder + QStringLiteral("/window.lock");
}

std::unique_ptr<QLockFile> new_lock(const QString& folder) {
    auto lock = std::make_unique<QLockFile>(lock_path(folder));
    // Only a lock whose process has ended is stale: the window may stay open for days.
    lock->setStaleLockTime(0);
    return lock;
}

QStringList hand_over_files(const QString& folder) {
    // The names begin with the time they were written, so sorted they are oldest first.
    return QDir(folder).entryList({QStringLiteral("*") + HAND_OVER_SUFFIX}, QDir::Files,
                                  QDir::Name);
}

std::optional<QStringList> read_hand_over(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QDataStream stream(&file);
    QStringList paths;
    stream >> paths;
    if (stream.status() != QDataStream::Ok) {
        return std::nullopt;
    }
    return paths;
}

// Written whole under a temporary name and renamed, so the window never reads half a list.
QString write_hand_over(const QString& folder, const QStringList& paths) {
    const QString name = QStringLiteral("%1-%2")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 15, 10, QLatin1Char('0'))
                             .arg(QUuid::createUuid().toString(QUuid::Id128)) +
                         HAND_OVER_SUFFIX;
    const QString path = folder + u'/' + name;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    QDataStream stream(&file);
    stream << paths;
    return file.commit() ? path : QString();
}

void drop_stale_hand_overs(const QString& folder) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QString& name : hand_over_files(folder)) {
        const QString path = folder + u'/' + name;
        if (QFileInfo(path).lastModified().toUTC().msecsTo(now) > STALE_HAND_OVER_MS) {
            QFile::remove(path);
        }
    }
}

}  // namespace

QStringList paths_from_arguments(const QStringList& arguments) {
    return arguments.mid(1);
}

QString default_hand_over_folder() {
#ifdef _WIN32
    // The temporary folder is the user's own on Windows.
    const QString base = QDir::tempPath();
#else
    // The user's private run-time folder rather than the temporary folder every user shares.
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        base = QDir::tempPath();
    }
#endif
    return base + QStringLiteral("/travik-window");
}

SingleInstance::SingleInstance(QString folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::try_serve() {
    if (lock_) {
        return true;
    }
    if (!QDir().mkpath(folder_)) {
        return false;
    }
    std::unique_ptr<QLockFile> lock = new_lock(folder_);
    if (!lock->tryLock(0)) {
        return false;
    }
    lock_ = std::move(lock);
    drop_stale_hand_overs(folder_);
    return true;
}

bool SingleInstance::hand_over(const QStringList& paths, std::chrono::milliseconds wait) {
    const QString file = write_hand_over(folder_, paths);
    if (file.isEmpty()) {
        // Nothing could be left for the window: this start shows the paths itself.
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!QFileInfo::exists(file)) {
            return true;
        }
        if (try_serve()) {
            // The window went away before taking the paths: this start shows them.
            QFile::remove(file);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The window is there but busy (a box may be open): it takes them when it gets to them.
    return true;
}

void SingleInstance::listen(std::function<void(const QStringList&)> receive) {
    if (!lock_) {
        return;
    }
    receive_ = std::move(receive);
    if (timer_ == nullptr) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, [this] { take_hand_overs(); });
        timer_->start(POLL_MS);
    }
}

void SingleInstance::take_hand_overs() {
    if (!lock_ || !receive_) {
        return;
    }
    for (const QString& name : hand_over_files(folder_)) {
        const QString path = folder_ + u'/' + name;
        const std::optional<QStringList> paths = read_hand_over(path);
        // Removed first: the start that wrote it ends once the file is gone.
        QFile::remove(path);
        if (paths && !paths->isEmpty()) {
            receive_(*paths);
        }
    }
}

bool hand_over_to_open_window(SingleInstance& instance, const QStringList& paths) {
    if (instance.try_serve() || paths.isEmpty()) {
        return false;
    }
    return instance.hand_over(paths);
}

}  // namespace travik
