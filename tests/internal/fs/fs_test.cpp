/*
 * Exercises reading, directory creation, exclusive creation, atomic replacement and file locks
 * against a real directory under /tmp. A step hook, steered by one global plan, makes a named step
 * of a write fail or end the process, and can refuse O_TMPFILE so that the named temporary is used
 * instead. Tests set the plan, call the fs function, then compare the file's content and the full
 * directory listing, which exposes leftover temporaries. Crash and lock tests fork: a child
 * inherits the plan and the hook, and its changes to the plan stay its own.
 */
#include "internal/fs/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace larkpost;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// What the step hook does: fail one named step, and stand for a file system
// without O_TMPFILE (so that both ways of writing are tested).
struct HookPlan {
    std::string fail_step;
    bool no_tmpfile = false;
    bool crash = false;  // end the process at fail_step instead of failing
};
// Read by planHook at each step and reset by SetUp. Tests fill it by position, so the order of the
// fields matters: step, no_tmpfile, crash.
HookPlan g_plan;

// Returning success lets the real operation go ahead; an error is handed back as if the step
// itself had failed.
base::Status planHook(std::string_view step)
{
    if (step == "tmpfile" && g_plan.no_tmpfile) return base::Fail(base::ErrorKind::Io, "no O_TMPFILE here");
    if (step == g_plan.fail_step) {
        // _exit skips destructors and exit handlers, so no cleanup runs, as in a real crash.
        // Status 0 means the step was reached; the crash test uses 3 for a call that returned.
        if (g_plan.crash) ::_exit(0);
        return base::Fail(base::ErrorKind::Io, "injected failure at " + std::string(step));
    }
    return {};
}

// Both ways a file is written: through an unnamed file, and through a named
// temporary where O_TMPFILE is missing.
const bool kNoTmpfile[] = {false, true};

class FsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/larkpost-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        g_plan = {};
        fs::SetStepHookForTesting(planHook);
    }
    void TearDown() override
    {
        // The hook is global to the process, so it is taken out here before other tests can run
        // into it.
        fs::SetStepHookForTesting(nullptr);
        stdfs::remove_all(m_dir);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    // The names in the test directory, sorted.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        // Names beginning with a dot are listed too, which is how a leftover temporary is noticed.
        for (const auto& e : stdfs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
        // Directory order is unspecified. Sorted by byte value, dot files come before letters, and
        // the expected lists are written in that order.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A missing file reads as an empty string, the same as an empty one, so tests check the
    // listing where the difference matters.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Goes around the code under test: it truncates what is there and follows links. The temporary
    // stream closes at the end of the statement, so the data can be read back at once.
    static void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
    // lstat reports on a link itself and not its target. The mask drops the file type and keeps
    // the permission, set-id and sticky bits.
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    stdfs::path m_dir;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(FsTest, ReadFileTakesOnlyARegularFileWithinTheLimit)
{
    Write(Path("ten"), "0123456789");
    Write(Path("empty"), "");
    const std::string big(300 * 1024, 'b');  // grows the buffer several times
    Write(Path("big"), big);
    stdfs::create_symlink(Path("ten"), Path("link"));
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    stdfs::create_directory(Path("dir"));

    struct Case {
        std::string path;
        size_t max;
        std::optional<std::string> want;  // the content; nullopt: an error
        base::ErrorKind kind = base::ErrorKind::Io;
        std::string message;
    };
    // The limit is inclusive: ten bytes pass with a maximum of 10 and fail with 9. Where content
    // is wanted, kind and message are not looked at.
    const Case cases[] = {
        {Path("ten"), 10, "0123456789"},  // exactly the limit
        {Path("ten"), 9, std::nullopt, base::ErrorKind::Io, Path("ten") + ": file larger than 9 bytes"},
        {Path("empty"), 0, ""},
        {Path("big"), big.size(), big},
        {Path("link"), 64, "0123456789"},
        {Path("missing"), 64, std::nullopt, base::ErrorKind::NotFound,
         "open " + Path("missing") + ": No such file or directory"},
        {Path("fifo"), 64, std::nullopt, base::ErrorKind::Io, "read " + Path("fifo") + ": not a regular file"},
        {Path("dir"), 64, std::nullopt, base::ErrorKind::Io, "read " + Path("dir") + ": not a regular file"},
        {"/dev/zero", 64, std::nullopt, base::ErrorKind::Io, "read /dev/zero: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
        auto got = fs::ReadFile(c.path, c.max);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), c.kind);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
    // Too long is told apart from unreadable.
    EXPECT_TRUE(fs::ReadFile(Path("ten"), 9).error().Is(base::ErrorKind::Invalid));
    // Both errors have kind Io on the outside, as the table shows; Invalid is found only by
    // searching the chain. A caller must therefore ask Is() and not compare kind().
    EXPECT_FALSE(fs::ReadFile(Path("dir"), 9).error().Is(base::ErrorKind::Invalid));

    // A file whose size stat reports as 0 is still read whole.
    auto proc = fs::ReadFile("/proc/self/status");
    // Called without a limit, so the default one applies.
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST_F(FsTest, MakeDirsCreatesMissingParentsOnly)
{
    const std::string deep = Path("a/b/c");
    ASSERT_TRUE(fs::MakeDirs(deep, 0700));
    EXPECT_TRUE(stdfs::is_directory(deep));
    ASSERT_TRUE(fs::MakeDirs(deep, 0700));  // existing: fine
    ASSERT_TRUE(fs::MakeDirs(deep + "/", 0700));
    ASSERT_TRUE(fs::MakeDirs(Path("a"), 0700));

    Write(Path("file"), "x");
    // The parent exists but is a regular file, so this must fail and not be taken for an existing
    // directory. The message names the path that could not be made.
    auto blocked = fs::MakeDirs(Path("file/sub"), 0700);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), base::ErrorKind::Io);
    EXPECT_EQ(blocked.error().message(), "mkdir " + Path("file/sub") + ": Not a directory");
}

TEST_F(FsTest, ModesAreTheGivenOnesLessTheUmask)
{
    struct Case {
        mode_t umask, file_mode, want_file, dir_mode, want_dir;
    };
    // Bits set in the umask are cleared from the given mode: 0644 under 077 becomes 0600, and 0755
    // becomes 0700.
    const Case cases[] = {
        {022, 0600, 0600, 0700, 0700},
        {077, 0600, 0600, 0700, 0700},
        {022, 0644, 0644, 0755, 0755},
        {077, 0644, 0600, 0755, 0700},
    };
    int round = 0;
    for (const auto& c : cases) {
        for (bool no_tmpfile : kNoTmpfile) {
            SCOPED_TRACE("umask " + std::to_string(c.umask) + (no_tmpfile ? " named" : " unnamed"));
            g_plan.no_tmpfile = no_tmpfile;
            // Each round needs a fresh directory, because one that already exists would keep the
            // mode of an earlier round.
            const std::string dir = Path("d" + std::to_string(round++));
            // The umask belongs to the whole process. It is put back before the assertions, since
            // a failing ASSERT returns at once and would leave it changed for later tests.
            const mode_t old = ::umask(c.umask);
            auto made = fs::MakeDirs(dir + "/sub", c.dir_mode);
            auto created = fs::CreateExclusive(dir + "/sub/created", "c", c.file_mode);
            auto replaced = fs::ReplaceAtomic(dir + "/sub/replaced", "r", c.file_mode);
            ::umask(old);
            ASSERT_TRUE(made && created && replaced);
            // The missing parent gets the requested mode as well, not just the last directory.
            EXPECT_EQ(Mode(dir), c.want_dir);
            EXPECT_EQ(Mode(dir + "/sub"), c.want_dir);
            EXPECT_EQ(Mode(dir + "/sub/created"), c.want_file);
            EXPECT_EQ(Mode(dir + "/sub/replaced"), c.want_file);
        }
    }
}

TEST_F(FsTest, CreateExclusiveWritesOnceAndNeverReplacesAnything)
{
    for (bool no_tmpfile : kNoTmpfile) {
        SCOPED_TRACE(no_tmpfile ? "named temporary" : "unnamed file");
        g_plan.no_tmpfile = no_tmpfile;
        // The second pass starts from an empty directory; the key left by the first would make its
        // first create fail.
        stdfs::remove_all(m_dir);
        stdfs::create_directory(m_dir);

        ASSERT_TRUE(fs::CreateExclusive(Path("key"), "first\n"));
        EXPECT_EQ(Read(Path("key")), "first\n");
        EXPECT_EQ(Entries(), Strings{"key"});

        // The target does not exist, so a create that followed the link would make a file called
        // "nowhere".
        stdfs::create_symlink(Path("nowhere"), Path("dangling"));
        stdfs::create_directory(Path("dir"));
        for (const char* name : {"key", "dangling", "dir"}) {
            SCOPED_TRACE(name);
            auto again = fs::CreateExclusive(Path(name), "second\n");
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().kind(), base::ErrorKind::Exists);
            EXPECT_EQ(again.error().message(), "open " + Path(name) + ": File exists");
        }
        EXPECT_EQ(Read(Path("key")), "first\n");
        EXPECT_FALSE(stdfs::exists(Path("nowhere")));  // the link was not followed
        EXPECT_EQ(Entries(), (Strings{"dangling", "dir", "key"}));
    }
}

TEST_F(FsTest, CreateExclusiveFailingAtAStepLeavesNothing)
{
    for (bool no_tmpfile : kNoTmpfile) {
        for (const char* step : {"write", "fsync", "link", "dirsync"}) {
            SCOPED_TRACE(std::string(step) + (no_tmpfile ? " named" : " unnamed"));
            g_plan = {step, no_tmpfile};
            // The dirsync case leaves the file in place, and the next case would then fail with
            // Exists instead of at its own step. Removing a missing file is not an error.
            stdfs::remove(Path("key"));
            auto st = fs::CreateExclusive(Path("key"), "k\n");
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), "injected failure at " + std::string(step));
            // Only after the link is there a file, and then a complete one.
            if (std::string_view(step) == "dirsync") {
                EXPECT_EQ(Read(Path("key")), "k\n");
                EXPECT_EQ(Entries(), Strings{"key"});
            } else {
                // Neither the target nor a named temporary may remain when the failure comes
                // before the file has its final name.
                EXPECT_EQ(Entries(), Strings{});
            }
        }
    }
}

TEST_F(FsTest, ReplaceAtomicFailingAtAStepKeepsTheOldFile)
{
    for (bool no_tmpfile : kNoTmpfile) {
        // The named temporary needs no link step.
        const Strings steps = no_tmpfile ? Strings{"write", "fsync", "rename", "dirsync"}
                                         : Strings{"write", "fsync", "link", "rename", "dirsync"};
        for (const auto& step : steps) {
            SCOPED_TRACE(step + (no_tmpfile ? " named" : " unnamed"));
            g_plan = {};
            // The plan is cleared first, because the previous case's failure would otherwise hit
            // this write of the old content.
            ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "old"));
            g_plan = {step, no_tmpfile};
            auto st = fs::ReplaceAtomic(Path("wallet"), "new");
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), "injected failure at " + step);
            // The directory sync comes after the rename: the new content is
            // in place, only its durability is unknown.
            EXPECT_EQ(Read(Path("wallet")), step == "dirsync" ? "new" : "old");
            // The temporary must be gone although the call failed, whichever step it failed at.
            EXPECT_EQ(Entries(), Strings{"wallet"});
        }
        // After all the failures, an undisturbed write in the same mode must still work.
        g_plan = {"", no_tmpfile};
        ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "newest"));
        EXPECT_EQ(Read(Path("wallet")), "newest");
        EXPECT_EQ(Entries(), Strings{"wallet"});
    }
}

TEST_F(FsTest, ReplaceAtomicNeverWritesThroughALink)
{
    const std::string victim = (m_dir / "victim").string();
    for (bool no_tmpfile : kNoTmpfile) {
        SCOPED_TRACE(no_tmpfile ? "named temporary" : "unnamed file");
        g_plan.no_tmpfile = no_tmpfile;
        Write(victim, "precious");
        // Links planted at temporary names of the target and at the target.
        for (const char* name : {".wallet.tmp-0000000000000000", ".wallet.tmp-", "wallet"}) {
            // create_symlink fails on a name that is taken, and on the second pass "wallet" is the
            // regular file from the first.
            stdfs::remove(Path(name));
            stdfs::create_symlink(victim, Path(name));
        }
        ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "mine"));
        EXPECT_EQ(Read(victim), "precious");
        EXPECT_FALSE(stdfs::is_symlink(Path("wallet")));
        EXPECT_EQ(Read(Path("wallet")), "mine");
        // The links with temporary names are gone while the victim remains: the sweep removes a
        // link, not what it points to.
        EXPECT_EQ(Entries(), (Strings{"victim", "wallet"}));
    }
}

TEST_F(FsTest, ReplaceAtomicSweepsOnlyItsOwnStaleTemporaries)
{
    // The sweep goes by the prefix ".wallet.tmp-", with or without a suffix. Another target's
    // prefix, or one cut short as in ".wallet.tm", must not match.
    Write(Path(".wallet.tmp-1234abcd"), "proofs from before a crash");
    Write(Path(".wallet.tmp-"), "x");
    Write(Path(".other.tmp-1234abcd"), "someone else's");
    Write(Path(".wallet.tm"), "not a temporary");
    ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "w"));
    EXPECT_EQ(Entries(), (Strings{".other.tmp-1234abcd", ".wallet.tm", "wallet"}));
}

namespace {

// Runs fn in a child process and returns its wait status.
template <class Fn>
int inChild(Fn fn)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // fn may end the process itself with its own status; if it returns, the status is 0.
        // Either way the child never goes on into the rest of the test.
        fn();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST_F(FsTest, ReplaceAtomicCrashingAtAStepLeavesOldOrNewAndNoTemporary)
{
    for (bool no_tmpfile : kNoTmpfile) {
        for (const char* step : {"write", "fsync", "link", "rename", "dirsync"}) {
            SCOPED_TRACE(std::string(step) + (no_tmpfile ? " named" : " unnamed"));
            // The parent's plan stays free of failures, so the old version is written normally
            // before the fork.
            g_plan = {};
            ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "old"));
            int status = inChild([&] {
                // Changes only the child's copy of the plan; the parent's later writes are not
                // affected.
                g_plan = {step, no_tmpfile, /*crash=*/true};
                (void)fs::ReplaceAtomic(Path("wallet"), "new");
                ::_exit(3);  // only the named way has no link step
            });
            ASSERT_TRUE(WIFEXITED(status));
            // Status 0 comes from the hook and 3 from a replacement that ran to its end, which
            // happens for "link" with a named temporary.
            const bool crashed = WEXITSTATUS(status) == 0;
            EXPECT_EQ(crashed, !(no_tmpfile && std::string_view(step) == "link"));
            // The new content is visible if the call finished or if the crash came at dirsync,
            // after the rename. For a crash at "rename" both parts are false and "old" is
            // expected, since the hook acts before the step.
            const bool renamed = !crashed || std::string_view(step) == "dirsync";
            EXPECT_EQ(Read(Path("wallet")), renamed ? "new" : "old");
            // The next write sweeps whatever the crash left.
            g_plan = {"", no_tmpfile};
            ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), "next"));
            EXPECT_EQ(Entries(), Strings{"wallet"});
        }
    }
}

TEST_F(FsTest, ReplaceAtomicKilledAtRandomMomentsLeavesACompleteVersion)
{
    // Versions big enough that a kill often lands inside a write.
    const size_t kBody = 256 * 1024;
    // The number in front and the marker at the end make a cut or mixed file recognisable. Version
    // 0 has 3 + 262144 + 4 = 262151 bytes.
    auto version = [&](int n) { return "v" + std::to_string(n) + ":" + std::string(kBody, 'x') + ":end"; };
    auto isVersion = [&](const std::string& s) {
        size_t colon = s.find(':');
        if (s.size() < 2 || s[0] != 'v' || colon == std::string::npos) return false;
        // Rebuilds the whole version from its number and compares all of it, so a right beginning
        // is not enough.
        return s == version(std::stoi(s.substr(1, colon - 1)));
    };
    ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), version(0)));
    std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> delay_us{0, 20000};
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds use the unnamed file and odd ones the named temporary, 25 of each.
        const bool no_tmpfile = round % 2 == 1;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_plan = {"", no_tmpfile};
            // The loop has no end, so the child cannot fall through into the parent's code; only
            // the kill stops it.
            for (int n = 1;; ++n) (void)fs::ReplaceAtomic(Path("wallet"), version(n));
        }
        // A random moment, not a condition: the child writes for ever.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Death by signal confirms that the child was still running its loop and had not ended by
        // itself.
        ASSERT_TRUE(WIFSIGNALED(status));

        auto content = fs::ReadFile(Path("wallet"));
        ASSERT_TRUE(content) << content.error().message();
        ASSERT_TRUE(isVersion(*content)) << content->substr(0, 16) << "... (" << content->size() << " bytes)";
        // Sweeps what the killed child left behind and sets version 0 again for the next round.
        ASSERT_TRUE(fs::ReplaceAtomic(Path("wallet"), version(0)));
        EXPECT_EQ(Entries(), Strings{"wallet"});
    }
}

TEST_F(FsTest, FileLockExcludesOtherDescriptionsInThisProcess)
{
    const std::string lock_path = Path("wallet.lock");
    auto first = fs::FileLock::Acquire(base::Context::Background(), lock_path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(Mode(lock_path), 0600u);

    // While it is held, a second acquirer waits until its deadline.
    auto timed = fs::FileLock::Acquire(base::Context::WithTimeout(base::Context::Background(), 100ms), lock_path);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message(), "context deadline exceeded");

    // A moved lock is still held; the moved-from one releases nothing.
    fs::FileLock moved = std::move(*first);
    // Destroys the moved-from lock while "moved" lives on. If that released anything, the acquire
    // below would succeed.
    first = tl::unexpected(base::Error{});
    EXPECT_FALSE(fs::FileLock::Acquire(base::Context::WithTimeout(base::Context::Background(), 50ms), lock_path));

    // A waiter gets it once it is released, and not before.
    std::atomic<bool> got{false};
    // Written by the waiter and read only after the join, so it needs no lock of its own.
    std::optional<base::Error> err;
    std::thread waiter{[&] {
        auto second = fs::FileLock::Acquire(base::Context::WithTimeout(base::Context::Background(), 60s), lock_path);
        if (!second) err = second.error();
        got = true;
    }};
    EXPECT_FALSE(got.load());
    moved.Release();
    moved.Release();  // a second release does nothing
    waiter.join();
    // The streamed message is evaluated only when the check fails, so an empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(err.has_value()) << err->message();
    EXPECT_TRUE(stdfs::exists(lock_path));  // never deleted
}

TEST_F(FsTest, FileLockExcludesAnotherProcess)
{
    const std::string lock_path = Path("wallet.lock");
    // One pipe for each direction: through "held" the child reports whether it has the lock,
    // through "done" the parent tells it to exit.
    int held[2], done[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to close its copy of done's write end. Otherwise its read would never see the
    // end of the pipe when the parent closes its own copy.
    if (pid == 0) {
        ::close(held[0]);
        ::close(done[1]);
        auto lock = fs::FileLock::Acquire(base::Context::Background(), lock_path);
        char c = lock ? 'y' : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(done[0], &c, 1);  // until the parent says so
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    char c = 0;
    // Blocks until the child has reported, so the attempt below cannot run before the lock is
    // taken.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    EXPECT_FALSE(fs::FileLock::Acquire(base::Context::WithTimeout(base::Context::Background(), 100ms), lock_path));
    ::close(done[1]);  // the child exits and its lock goes with it
    // The child leaves through _exit without calling Release, so the lock is freed by the kernel
    // as the process ends. The deadline bounds the wait for that.
    auto mine = fs::FileLock::Acquire(base::Context::WithTimeout(base::Context::Background(), 60s), lock_path);
    EXPECT_TRUE(mine) << mine.error().message();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(held[0]);
}

// A link planted at the lock's path would have the lock create (or lock) a
// file of someone else's choosing: it is refused, dangling or not.
TEST_F(FsTest, FileLockNeverFollowsALink)
{
    const auto ctx = base::Context::Background();
    const std::string lock = Path("wallet.lock");
    const std::string target = Path("target");
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        stdfs::remove(target);
        if (target_exists) Write(target, "someone else's");
        stdfs::remove(lock);
        stdfs::create_symlink(target, lock);
        auto held = fs::FileLock::Acquire(ctx, lock);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().kind(), base::ErrorKind::Io);
        EXPECT_EQ(held.error().message(), "open " + lock + ": a symbolic link, not a lock file (remove it)");
        // A dangling link must not have its target created, and an existing target must not be
        // removed.
        EXPECT_EQ(stdfs::exists(target), target_exists);
        if (target_exists) {
            EXPECT_EQ(Read(target), "someone else's");
        }
    }
    // With the link gone the same path works, so it was the link that caused the refusal.
    stdfs::remove(lock);
    EXPECT_TRUE(fs::FileLock::Acquire(ctx, lock));
}

TEST_F(FsTest, FileLockWaitEndsWithItsContext)
{
    const std::string lock_path = Path("wallet.lock");
    auto held = fs::FileLock::Acquire(base::Context::Background(), lock_path);
    ASSERT_TRUE(held);

    // This context has no deadline, so only the Cancel below can end the wait.
    base::Ctx ctx = base::Context::WithCancel(base::Context::Background());
    std::optional<base::Error> err;
    std::thread waiter{[&] {
        auto got = fs::FileLock::Acquire(ctx, lock_path);
        if (!got) err = got.error();
    }};
    // May come before the waiter reaches Acquire or while it is waiting; both must end with
    // Cancelled.
    ctx->Cancel();
    const auto cancelled = std::chrono::steady_clock::now();
    waiter.join();  // would hang for as long as the lock is held
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), base::ErrorKind::Cancelled);

    // An ended context does not take even a free lock.
    held->Release();
    // Nobody holds the lock any more, so a refusal here can only come from the context.
    EXPECT_FALSE(fs::FileLock::Acquire(ctx, lock_path));
}
