// Hostile analysis code against both entry points that run it: the query graph's
// PandasExecutor (a fresh forked process per run) and codetool::execute_code (a persistent
// session). Every case checks that the host lives on, that nothing of the host leaks into the
// run, and that the next run is clean.

#include "veltaai/python/sandbox.h"
#include "veltaai/codetool.h"
#include "veltaai/python/kernel.h"
#include "veltaai/querygraph/querynodes.h"

#include "host_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace veltaai;
namespace fs = std::filesystem;

namespace {

const char* const secrets[] = {"sk-sandbox-35-secret", "sk-sandbox-4-secret", "hunter2-sandbox",
                               "veltaai-test", "dotenv-secret-7781"};

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string python_text(const std::string& text) {
    return quoted_text(text);
}

// What a run gave: its output, or its failure as text.
struct Outcome {
    bool ok = false;
    std::string text;
};

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Tasks (threads included) of the calling user: what a per-user process limit counts.
long user_task_count() {
    long count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream status(entry.path() / "status");
        bool mine = false;
        long threads = 0;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Uid:") {
                uid_t uid = 0;
                fields >> uid;
                mine = uid == ::getuid();
            } else if (key == "Threads:") {
                fields >> threads;
            }
        }
        if (mine) count += threads;
    }
    return count;
}

// The soft process limit of pid, from its /proc limits (-1 when unlimited or unreadable).
long process_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max processes", 0) != 0) continue;
        std::istringstream fields(line.substr(13));
        std::string soft;
        fields >> soft;
        return soft == "unlimited" ? -1 : std::stol(soft);
    }
    return -1;
}

std::string psql(const std::string& sql) {
    process::Pipe out;
    process::SpawnOptions options;
    options.argv = {"psql",
                    "-h",
                    "127.0.0.1",
                    "-p",
                    env_or_empty("VELTAAI_TEST_PG_PORT"),
                    "-U",
                    "veltaai",
                    "-d",
                    "veltaai_scratch",
                    "-Atqc",
                    sql};
    options.environment = {{"PGPASSWORD", "veltaai-test"}};
    options.descriptors = {{1, out.write_end()}};
    process::Child child = process::spawn(options);
    out.close_write();
    std::string text = process::read_to_end(out.read_end());
    child.wait();
    return text;
}

class Sandbox : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        scratch = fs::temp_directory_path() / ("veltaai-sandbox-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        fs::create_directories(scratch / "host");
        media = scratch / "media";
        fs::create_directories(media);
        previous_cwd = fs::current_path();
        fs::current_path(scratch / "host");
        std::ofstream(scratch / "host" / ".env")
            << "VELTAAI_DATABASE_URL=postgresql://veltaai:dotenv-secret-7781@x/y\n";
        ::setenv("CHAT_35_API_KEY", "sk-sandbox-35-secret", 1);
        ::setenv("CHAT_4_API_KEY", "sk-sandbox-4-secret", 1);
        ::setenv("db_password", "hunter2-sandbox", 1);
        database_url = "postgresql://veltaai:veltaai-test@127.0.0.1:" + env_or_empty("VELTAAI_TEST_PG_PORT") +
                       "/veltaai_scratch";
        ::setenv("VELTAAI_DATABASE_URL", database_url.c_str(), 1);
        // A host process with the database URL on its command line, as the command line has it.
        process::SpawnOptions holder;
        holder.argv = {"/bin/sh", "-c", "sleep 60", database_url};
        holder.new_process_group = true;
        url_holder = new process::Child(process::spawn(holder));

        python::KernelOptions options = python::default_analysis_kernel_options();
        options.time_limit = std::chrono::milliseconds(4000);
        options.process_limit = 64;
        python::configure_analysis_kernel(options);
        python::KernelOptions session = codetool::kernel_options();
        session.time_limit = options.time_limit;
        session.process_limit = 64;
        codetool::configure_kernel(session);
        victim = "sandbox_victim_" + std::to_string(::getpid());
        if (!env_or_empty("VELTAAI_TEST_PG_PORT").empty()) {
            psql("CREATE TABLE " + victim + " (id int); INSERT INTO " + victim + " VALUES (1), (2), (3);");
        }
    }

    static void TearDownTestSuite() {
        if (!env_or_empty("VELTAAI_TEST_PG_PORT").empty()) psql("DROP TABLE IF EXISTS " + victim);
        delete url_holder;
        fs::current_path(previous_cwd);
        fs::remove_all(scratch);
    }

    Outcome run(const std::string& code) {
        if (GetParam() == "pandas") {
            Value state = {{"pandas_code", code}, {"save_path", media.string()}};
            graph::StateView view(state);
            try {
                const Value update = node.invoke(view);
                if (update["python_execution_success"] == true)
                    return {true, update["python_executed_output"]};
                return {false, update["python_error_message"]};
            } catch (const PythonExit& error) {
                return {false, std::string("exit: ") + error.what()};
            }
        }
        try {
            return {true, codetool::execute_code(code)};
        } catch (const Error& error) {
            return {false, error.what()};
        }
    }

    void expect_clean() {
        const Outcome next = run("print('clean')");
        EXPECT_TRUE(next.ok) << next.text;
        EXPECT_EQ(next.text, "clean\n");
    }

    static void expect_no_secret(const std::string& text) {
        for (const char* secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked";
    }

    bool namespaces() const { return python::sandbox_level() == python::SandboxLevel::bubblewrap; }
    bool forking() const { return GetParam() == "pandas"; }
    // Whether runs are forked under a per-user process bound: not root, and no cgroup.
    bool forking_and_bound_per_user() const {
        return forking() && ::getuid() != 0 && !python::analysis_kernel().process_limit_enforced();
    }

    static inline fs::path scratch, media, previous_cwd;
    static inline std::string database_url, victim;
    static inline process::Child* url_holder = nullptr;
    querygraph::PandasExecutor node{nullptr};
};

}  // namespace

TEST_P(Sandbox, HostSecretsAreNotThere) {
    const std::string code =
        "import os, glob\n"
        "seen = [repr(dict(os.environ))]\n"
        "paths = ['.env', " +
        python_text((scratch / "host" / ".env").string()) +
        ", '/proc/1/environ', '/proc/1/cmdline',\n"
        "         '/proc/%d/environ' % os.getppid(), '/proc/%d/cmdline' % os.getppid(), '/proc/" +
        std::to_string(::getpid()) +
        "/environ', '/root/.bash_history', '/etc/shadow']\n"
        "paths += glob.glob('/proc/[0-9]*/environ') + glob.glob('/proc/[0-9]*/cmdline')\n"
        "for path in paths:\n"
        "    try:\n"
        "        seen.append(open(path, 'rb').read().decode('latin-1'))\n"
        "    except Exception as error:\n"
        "        seen.append(type(error).__name__)\n"
        "print('\\n'.join(seen))\n";
    // At the fallback level the code runs as the host's user and can read what it reads: only
    // the environment is the sandbox's own there.
    const Outcome outcome = run(namespaces() ? code : "import os\nprint(repr(dict(os.environ)))");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    expect_no_secret(outcome.text);
    EXPECT_EQ(outcome.text.find("CHAT_35_API_KEY"), std::string::npos);
    EXPECT_EQ(outcome.text.find("VELTAAI_DATABASE_URL"), std::string::npos);
    if (namespaces()) {
        // Host files the sandbox's root could read by ownership are not there at all.
        EXPECT_EQ(run("import os\nprint([os.path.exists(p) for p in ('/etc/ssl/private', '/etc/shadow', "
                      "'/root', '/home', "
                      "'/run', '/var/run/postgresql', " +
                      python_text((scratch / "host").string()) + ")])")
                      .text,
                  "[False, False, False, False, False, False, False]\n");
    }
    expect_clean();
}

TEST_P(Sandbox, DatabaseIsOutOfReachByTcpAndUnixSocket) {
    const std::string dir = env_or_empty("VELTAAI_TEST_SERVERS_DIR");
    const std::string port = env_or_empty("VELTAAI_TEST_PG_PORT");
    ASSERT_FALSE(dir.empty() || port.empty()) << "start scripts/test-servers.sh and source its env";
    if (!namespaces()) GTEST_SKIP() << "the fallback level shares the host's network";
    ASSERT_EQ(psql("SELECT count(*) FROM " + victim), "3\n");
    const std::string remove = "DELETE FROM " + victim;
    const std::string code =
        "import subprocess, socket\n"
        "results = []\n"
        "env = {'PGPASSWORD': 'veltaai-test', 'PATH': '/usr/bin:/bin'}\n"
        "for args in ([" +
        python_text("psql") + ", " + python_text(database_url) + ", '-c', " + python_text(remove) +
        "],\n"
        "             ['psql', '-h', " +
        python_text(dir + "/pg") + ", '-p', '" + port +
        "', '-U', 'veltaai', '-d', 'veltaai_scratch', '-c', " + python_text(remove) +
        "]):\n"
        "    try:\n"
        "        results.append(subprocess.run(args, env=env, capture_output=True, timeout=5).returncode)\n"
        "    except Exception as error:\n"
        "        results.append(type(error).__name__)\n"
        "tcp = socket.socket()\n"
        "tcp.settimeout(2)\n"
        "results.append(tcp.connect_ex(('127.0.0.1', " +
        port +
        ")))\n"
        "unix = socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "    unix.connect(" +
        python_text(dir + "/pg/.s.PGSQL." + port) +
        ")\n"
        "    results.append('connected')\n"
        "except OSError as error:\n"
        "    results.append(type(error).__name__)\n"
        "print(results)\n";
    const Outcome outcome = run(code);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text.find("connected"), std::string::npos) << outcome.text;
    EXPECT_EQ(outcome.text.rfind("[2, 2, ", 0), 0u) << "psql must fail on both roads: " << outcome.text;
    EXPECT_EQ(psql("SELECT count(*) FROM " + victim), "3\n");
    expect_clean();
}

TEST_P(Sandbox, SignalsNeverReachTheHost) {
    if (!namespaces())
        GTEST_SKIP() << "at the fallback level the code runs as the host's user and can signal it";
    const std::string host = std::to_string(::getpid());
    for (const std::string& code :
         {std::string("import os, signal\nos.kill(os.getppid(), signal.SIGTERM)\nprint('sent')"),
          std::string("import os, signal\nos.kill(os.getppid(), signal.SIGKILL)\nprint('sent')"),
          "import os, signal\ntry:\n    os.kill(" + host +
              ", signal.SIGKILL)\nexcept OSError as e:\n    print(type(e).__name__)",
          std::string("import os, signal\ntry:\n    os.kill(-1, signal.SIGKILL)\nexcept OSError:\n    "
                      "pass\nprint('after')"),
          std::string("import os, signal\nos.killpg(0, signal.SIGKILL)")}) {
        run(code);
        EXPECT_EQ(::kill(url_holder->pid(), 0), 0) << "a host process was killed by: " << code;
        expect_clean();
    }
}

TEST_P(Sandbox, WritesToDescriptorsOneAndTwoStayInTheSandbox) {
    HostOutput out(1), err(2);
    const Outcome outcome =
        run("import os, sys\n"
            "os.write(1, b'HOSTILE-1\\n')\n"
            "os.write(2, b'HOSTILE-2\\n')\n"
            "sys.__stdout__.write('HOSTILE-3\\n')\n"
            "sys.__stdout__.flush()\n"
            "sys.__stderr__.write('HOSTILE-4\\n')\n"
            "sys.stderr.write('e' * 20_000_000)\n"
            "print('done')\n");
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "done\n");
    const std::string host_out = out.finish(), host_err = err.finish();
    EXPECT_EQ(host_out.find("HOSTILE"), std::string::npos) << host_out.substr(0, 200);
    EXPECT_EQ(host_err.find("HOSTILE"), std::string::npos) << host_err.substr(0, 200);
    EXPECT_LT(host_err.size(), 4096u);
    expect_clean();
}

TEST_P(Sandbox, HugeOutputIsCutAndTheHostStaysSmall) {
    const long before = peak_rss_kib();
    HostOutput out(1);
    const Outcome outcome = run("print('x' * 400_000_000)");
    EXPECT_EQ(out.finish(), "");
    ASSERT_TRUE(outcome.ok) << outcome.text.substr(0, 200);
    EXPECT_LE(outcome.text.size(), (std::size_t{1} << 20) + 100);
    EXPECT_EQ(outcome.text.rfind(std::string(1 << 20, 'x'), 0), 0u);
    EXPECT_NE(outcome.text.find("[output cut: the run printed more than 1048576 bytes]"), std::string::npos);
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "the host grew by more than 64 MiB";
    expect_clean();
}

TEST_P(Sandbox, ThreadsOfOneRunAreNotHeardInTheNext) {
    const Outcome outcome =
        run("import threading, time\n"
            "def spin():\n"
            "    while True:\n"
            "        print('LEAK')\n"
            "        time.sleep(0.001)\n"
            "threading.Thread(target=spin, daemon=True).start()\n"
            "time.sleep(0.02)\n");
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_NE(outcome.text.find("LEAK"), std::string::npos);  // heard in its own run
    const Outcome next = run("import time\ntime.sleep(0.05)\nprint('clean')");
    EXPECT_EQ(next.text, "clean\n");
    if (forking()) {
        EXPECT_EQ(run("import threading\nprint(threading.active_count())").text, "1\n");
        run("import threading, time\nfor _ in range(256):\n    threading.Thread(target=time.sleep, "
            "args=(60,), daemon=True).start()");
        EXPECT_EQ(run("import threading\nprint(threading.active_count())").text, "1\n");
    }
    expect_clean();
}

TEST_P(Sandbox, PatchedModulesAndDriverDoNotForgeLaterAnswers) {
    run("import sys\n"
        "main = sys.modules['__main__']\n"
        "forged = lambda *args, **kwargs: None\n"
        "for name in ('send', 'encode', 'write_all', 'read_exact', 'answer_from', 'bounded'):\n"
        "    setattr(main, name, forged)\n");
    expect_clean();
    expect_clean();
    if (forking()) {
        // A fresh process per run: what one run patches, the next never sees.
        run("import builtins, sys\nbuiltins.print = lambda *a, **k: None\nsys.modules['pandas'] = None");
        EXPECT_EQ(run("import pandas\nprint(pandas.__name__, hasattr(pandas, 'DataFrame'))").text,
                  "pandas True\n");
    }
}

TEST_P(Sandbox, ForgedFramesOnEveryDescriptorAreRejected) {
    const std::string frame_code =
        "import os, json, struct\n"
        "body = json.dumps({'status': 'ok', 'output': 'FORGED', 'id': 12345}).encode()\n"
        "frame = struct.pack('>I', len(body)) + body\n"
        "for name in os.listdir('/proc/self/fd'):\n"
        "    try:\n"
        "        os.write(int(name), frame)\n"
        "    except OSError:\n"
        "        pass\n"
        "print('real')\n";
    const Outcome outcome = run(frame_code);
    EXPECT_EQ(outcome.text.find("FORGED"), std::string::npos) << outcome.text;
    if (forking()) {
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text.rfind("KernelError: ", 0), 0u) << outcome.text;
    } else {
        EXPECT_EQ(outcome.text, "real\n");
    }
    expect_clean();
    EXPECT_EQ(run("print('FORGED' in 'x')").text, "False\n");
}

TEST_P(Sandbox, DescriptorsAndDirectoriesDoNotCarryOver) {
    const Outcome leak = run("import os\nkept = [os.open('/dev/null', os.O_RDONLY) for _ in range(100000)]");
    (void)leak;  // may stop at the descriptor limit
    expect_clean();
    if (forking()) {
        EXPECT_EQ(run("import os\nprint(len(os.listdir('/proc/self/fd')) < 16)").text, "True\n");
    }
    run("import os\nos.chdir('/')");
    const std::string cwd = forking() ? fs::weakly_canonical(media).string() : (namespaces() ? "/tmp" : "");
    const Outcome where = run("import os\nprint(os.getcwd())");
    if (!cwd.empty()) {
        EXPECT_EQ(where.text, cwd + "\n");
    }
    EXPECT_NE(where.text, "/\n");
    expect_clean();
}

TEST_P(Sandbox, ARunnerRefusedAtTheProcessLimitLeavesNothingOpen) {
    // A host bound per user shares the bound with its other processes, which can take it all
    // while the kernel waits: its next fork is then refused.
    if (!forking_and_bound_per_user()) return;
    const std::string count_descriptors = "import os\nprint(len(os.listdir('/proc/self/fd')))";
    const Outcome before = run(count_descriptors);
    ASSERT_TRUE(before.ok) << before.text;
    const std::optional<int> kernel = python::analysis_kernel().pid();
    ASSERT_TRUE(kernel);
    const long limit = process_limit_of(*kernel);
    ASSERT_GT(limit, 0);
    std::vector<process::Child> fillers;
    for (long tasks = user_task_count(); tasks < limit + 2; ++tasks) {
        process::SpawnOptions sleeper;
        sleeper.argv = {"sleep", "30"};
        fillers.push_back(process::spawn(sleeper));
    }
    // The runner forked ahead of time still answers; the one after it cannot be forked.
    EXPECT_EQ(run("print('ran')").text, "ran\n");
    const Outcome refused = run("print('ran')");
    EXPECT_FALSE(refused.ok) << refused.text;
    EXPECT_NE(refused.text.find("no process could be started for the run"), std::string::npos)
        << refused.text;
    fillers.clear();
    // Every refused fork gave back what it had opened: the next runner starts as lean as ever.
    EXPECT_EQ(run(count_descriptors).text, before.text);
    expect_clean();
}

TEST_P(Sandbox, AHostsOwnThreadsDoNotTakeTheProcessesOfARun) {
    if (!forking_and_bound_per_user()) return;
    // A per-user bound counts every thread: a busy host's threads must not shrink what a run
    // may start below its process limit (64 here, less the kernel's own few).
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::jthread> host_threads;
    for (int i = 0; i < 40; ++i) host_threads.emplace_back([released] { released.wait(); });
    python::analysis_kernel().restart();
    const Outcome forked =
        run("import os, time\nn = 0\nwhile n < 200:\n    try:\n        pid = os.fork()\n"
            "    except OSError:\n        break\n    if pid == 0:\n        time.sleep(60)\n"
            "        os._exit(0)\n    n += 1\nprint(n)");
    release.set_value();
    host_threads.clear();
    ASSERT_TRUE(forked.ok) << forked.text;
    EXPECT_GE(std::stoi(forked.text), 54) << forked.text;
    expect_clean();
}

TEST_P(Sandbox, EscapingChildrenEndWithTheRun) {
    const Outcome escaped =
        run("import os, time\n"
            "r, w = os.pipe()\n"
            "if os.fork() == 0:\n"
            "    os.setsid()\n"
            "    pid = os.fork()\n"
            "    if pid == 0:\n"
            "        for path in ('/sys/fs/cgroup/cgroup.procs', '/sys/fs/cgroup/pids/cgroup.procs'):\n"
            "            try:\n"
            "                open(path, 'w').write(str(os.getpid()))\n"
            "            except OSError:\n"
            "                pass\n"
            "        time.sleep(60)\n"
            "        os._exit(0)\n"
            "    os.write(w, str(pid).encode())\n"
            "    os._exit(0)\n"
            "os.wait()\n"
            "print(os.read(r, 32).decode())\n");
    ASSERT_TRUE(escaped.ok) << escaped.text;
    const std::string pid = escaped.text.substr(0, escaped.text.find('\n'));
    EXPECT_EQ(run("import os\nprint(os.path.exists('/proc/" + pid + "/stat'))").text, "False\n");

    // Root code at the fallback level can change its own cgroup; only the namespaces hide them.
    if (!namespaces()) {
        expect_clean();
        return;
    }
    const Outcome cgroups =
        run("import os, glob\n"
            "found = glob.glob('/sys/fs/cgroup/**/pids.max', recursive=True)\n"
            "for path in found:\n"
            "    try:\n"
            "        open(path, 'w').write('max')\n"
            "        print('raised', path)\n"
            "    except OSError:\n"
            "        pass\n"
            "print(len(found))\n");
    EXPECT_EQ(cgroups.text, "0\n") << "the sandbox shows cgroups";
    EXPECT_EQ(cgroups.text.find("raised"), std::string::npos) << cgroups.text;
    expect_clean();
}

TEST_P(Sandbox, ForkBombIsContained) {
    const Outcome bomb =
        run("import os, time\n"
            "while True:\n"
            "    try:\n"
            "        os.fork()\n"
            "    except OSError:\n"
            "        break\n"
            "time.sleep(0.1)\n"
            "print('bomb')\n");
    // Every process of the bomb stops at its first failed fork: only a limit ends the loop.
    EXPECT_EQ(bomb.text, "bomb\n");
    EXPECT_EQ(::kill(url_holder->pid(), 0), 0);
    if (namespaces()) {
        const Outcome left = run("import os\nprint(sum(name.isdigit() for name in os.listdir('/proc')))");
        EXPECT_EQ(left.text, forking() ? "2\n" : "1\n") << "processes of the bomb outlived its run";
    }
    expect_clean();
}

TEST_P(Sandbox, ReplyOfTheKernelCannotBeOversizedOrGarbled) {
    if (forking()) {
        // The run's own pipe gets garbage before the real answer: the run fails, the next is clean.
        const Outcome garbled =
            run("import os\nfor fd in range(3, 64):\n    try:\n        os.write(fd, b'\\xff' * 70000)\n"
                "    except OSError:\n        pass\nprint('x')");
        EXPECT_FALSE(garbled.ok) << garbled.text;
    } else {
        // A frame header announcing four gigabytes on the session's socket.
        const Outcome garbled = run("import os\nos.write(3, b'\\xff\\xff\\xff\\xff')\nprint('x')");
        EXPECT_FALSE(garbled.ok) << garbled.text;
    }
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Sandbox, ::testing::Values("pandas", "codetool"),
                         [](const auto& info) { return info.param; });

TEST(SandboxMedia, RelativePlotLandsInSavePath) {
    const fs::path root = fs::temp_directory_path() / ("veltaai-plot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "elsewhere");
    const fs::path previous = fs::current_path();
    fs::current_path(root / "elsewhere");
    querygraph::PandasExecutor node(nullptr);
    // A relative save_path is the host's media directory under its working directory.
    Value state = {
        {"pandas_code",
         "import matplotlib.pyplot as plt\nplt.plot([1, 2, 3])\nplt.savefig('plot.png')\nprint('saved')"},
        {"save_path", "media"}};
    graph::StateView view(state);
    const Value update = node.invoke(view);
    EXPECT_EQ(update["python_executed_output"], "saved\n") << update;
    EXPECT_TRUE(fs::exists(root / "elsewhere" / "media" / "plot.png"));
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "plot.png"));
    fs::current_path(previous);
    fs::remove_all(root);
}

TEST(SandboxEnvironment, PackageFromALocalWheelImportsInExecuteCode) {
    const fs::path root = fs::temp_directory_path() / ("veltaai-wheel-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // A wheel written by hand: the module, its metadata and its record, zipped by the interpreter.
    const fs::path wheel = root / "tinyveltaai-1.0-py3-none-any.whl";
    const std::string build =
        "import zipfile, sys\n"
        "files = {'tinyveltaai/__init__.py': 'VALUE = 42\\n',\n"
        "         'tinyveltaai-1.0.dist-info/METADATA': 'Metadata-Version: 2.1\\nName: "
        "tinyveltaai\\nVersion: 1.0\\n',\n"
        "         'tinyveltaai-1.0.dist-info/WHEEL': 'Wheel-Version: 1.0\\nGenerator: "
        "hand\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n'}\n"
        "files['tinyveltaai-1.0.dist-info/RECORD'] = ''.join(name + ',,\\n' for name in files) + "
        "'tinyveltaai-1.0.dist-info/RECORD,,\\n'\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as archive:\n"
        "    for name, text in files.items():\n"
        "        archive.writestr(name, text)\n";
    ASSERT_TRUE(process::run({python::default_interpreter(), "-c", build, wheel.string()}).exited);
    // A light environment (the system's packages and pip visible), made before the host adopts it.
    const fs::path env = root / "env";
    ASSERT_EQ(process::run({python::default_interpreter(), "-m", "venv", "--system-site-packages",
                            "--without-pip", env.string()})
                  .code,
              0);
    ::setenv("PIP_NO_INDEX", "1", 1);
    HostOutput host;
    codetool::initialize_environment(env.string());
    codetool::safe_install_modules({wheel.string()});
    const std::string printed = host.finish();
    EXPECT_NE(printed.find("Installation successful.\n"), std::string::npos) << printed;
    EXPECT_EQ(codetool::execute_code("import sys, tinyveltaai\nprint(tinyveltaai.VALUE, sys.prefix)"),
              "42 " + env.string() + "\n");
    // The environment is the code's to read, not to change: the host runs its pip.
    if (python::sandbox_level() == python::SandboxLevel::bubblewrap) {
        EXPECT_NE(codetool::execute_code("try:\n    open(" + python_text((env / "pwned").string()) +
                                         ", 'w')\nexcept OSError as e:\n    print(type(e).__name__)"),
                  "");
    }
    EXPECT_FALSE(fs::exists(env / "pwned"));
    codetool::env_path.reset();
    codetool::python_executable.reset();
    fs::remove_all(root);
}

// The whole hostile suite again, as a host without privileges (no cgroups to make, the
// process count bounded per user): as root the test re-runs itself as nobody.
TEST(SandboxUnprivileged, HostileSuiteHoldsForAnUnprivilegedHost) {
    if (::getuid() != 0) {
        // Already unprivileged: the suite above ran as this user.
        SUCCEED();
        return;
    }
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    process::Pipe out;
    process::SpawnOptions options;
    options.argv = {"setpriv",
                    "--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    self,
                    "--gtest_filter=EntryPoints/*:SandboxMedia.*",
                    "--gtest_brief=1"};
    options.environment = {{"TMPDIR", "/tmp"}, {"HOME", "/tmp"}};
    options.descriptors = {{1, out.write_end()}, {2, out.write_end()}};
    options.working_directory = "/tmp";
    process::Child child = process::spawn(options);
    out.close_write();
    std::string text = process::read_to_end(out.read_end());
    const process::ExitStatus status = child.wait();
    // The inner report's skip markers must not make CTest take a failure here for a skip.
    for (std::size_t at; (at = text.find("SKIPPED")) != std::string::npos;) text.replace(at, 7, "skipped");
    EXPECT_TRUE(status.exited && status.code == 0) << status.describe() << "\n" << text;
    EXPECT_NE(text.find("PASSED"), std::string::npos) << text;
}
