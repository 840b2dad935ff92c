#!/usr/bin/env python3
"""Fails when code that may run on a fiber does what blocks or pins a thread.

usage: check_fiber_rules.py COMPILE_DB ROOT ALLOWED [--expect [--prove]] [--estimate] [--generated DIR] [--cache DIR]
                           [--marked DIR]... [SOURCE...]

Reads the code as the compiler sees it (clang-query over the build's compile
database COMPILE_DB) and forbids by what a call does, not by how it is
spelled: the types and functions below are matched on the declarations they
resolve to, so an alias, a `using namespace`, a macro, `auto`, a POSIX or
boost spelling hides nothing. Code counts by the file it really sits in: a
header marked as a system header, code after a `#line` directive, a file
included whatever its name ends in (.tcc, .inc), a file of the checkout
beside ROOT that a unit includes (named from ROOT, `../extra/x.hpp`) and the
sources the build generates below DIR are checked like any other. BLOCKING is
the one list of what may block or pin a thread; its rules are the names
ALLOWED speaks of.

Code on a fiber locks with host/runtime/mutex.hpp (ThreadMutex/SharedThreadMutex for
brief state, FiberMutex across waits), waits with host/runtime's Condition and
futures, sleeps with host::runtime::sleep_for, and hands blocking work to a
lane (run_blocking). A place that cannot run on a fiber is listed in ALLOWED
with its reason; it is allowed its own uses only. A wrapper it hands out (a
function whose body blocks, a type holding a blocking member, a reference to
its thread storage) is reported where it is used elsewhere, unless ALLOWED
lists the file its blocking part sits in as fiber-safe API, with its reason.
The allowed list is applied to what was found, so editing it reads nothing
again.

Each unit's matches are kept in the cache (default: .rule_checks/fiber_rules
beside COMPILE_DB), keyed by its flags and the content of every file the
compiler read for it (ninja's record of the compiler's dependency files), and
again by the code text of those of them that are ours (comments blanked, so
a comment edit reads nothing again) or, where the build recorded none, by its
preprocessed text; only changed units are read again. Every clang-query run applies all matchers in one parse,
and the same parse gives the thread-safety analysis's reports, which check_thread_safety.py reads
from what is kept (UnitReader): a unit costs one parse for both checks, whichever reads it first.
Units of the same flags are parsed several to a parse (unit_batches.py says when that gives what
each gives alone, and how a batch that would not is read in parts); what a batch gave is kept by the
keys of all its members, so a change to any of them reads the batch again.
A clang run that uses no CPU for ten minutes is stopped and its unit reported unread; nothing else
limits a run, which says how far it has got every half minute.

The server is built by GCC and read here by clang: where the two preprocessors, run over a unit
with its build's flags, keep different code of ours (a conditional, however far its macro came
from; compiler_views.py says how), it is reported (rule `compiler`), and the flags clang's driver
refuses are left out of a unit's read. The preprocessors run only over a unit that reads a file of
ours holding a conditional, a compiler's macro or a line directive, where ALLOWED does not allow
the rule. A #line directive or line marker naming a file that does not exist, and a response file
(@FILE) of a unit's command that cannot be read, are reported at their line (`unreadable`); a
response file that can is read as the compiler reads it. A symbolic link below ROOT to a file
outside it is refused.

The SOURCEs are checked (default: every unit of COMPILE_DB whose source is
below ROOT or whose object the build writes below the build's src/); a SOURCE
missing from COMPILE_DB borrows the flags of the first entry, with ROOT as an
include folder. With --expect, every line that ends in `// expect: RULE` must
be reported with that rule and nothing else may be; with --prove too, every
entry of BLOCKING must be the only one some marked report rests on, so that
taking any entry out makes the fixtures fail.

A first run (nothing kept yet, or kept under other matchers) says how long it will take before it starts; with --estimate the check
only says so, and nothing more when the cache exists. --marked DIR names a folder beside ROOT
whose `// expect:` marks count too (code of the checkout a fixture includes).
"""
import collections
import contextlib
import fcntl
import functools
import hashlib
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import tempfile
import threading
import time

from compiler_views import may_differ, preprocessed, unit_differences
import unit_batches
from unit_batches import BATCH_WARNINGS, FRESH, SENTINEL, guard_matchers
from build_units import (REPO_ROOT, ContentHashes, ResultCache, Unit, flag, forced_names, jobs, listed_entries, load_units, marked_lines, option,
                         expand_response_files, real, record_dependencies, relative_to, run_watched, scan_dependencies,
                         unit_key)


def names(*items):
    return ','.join(f'"{n}"' for n in items)


STD_LOCKS = ('::std::mutex', '::std::recursive_mutex', '::std::timed_mutex', '::std::recursive_timed_mutex',
             '::std::shared_mutex', '::std::shared_timed_mutex')
BOOST_LOCKS = ('::boost::mutex', '::boost::recursive_mutex', '::boost::timed_mutex', '::boost::recursive_timed_mutex',
               '::boost::shared_mutex', '::boost::upgrade_mutex', '::boost::detail::spinlock',
               '::boost::interprocess::interprocess_mutex', '::boost::interprocess::interprocess_recursive_mutex',
               '::boost::interprocess::interprocess_sharable_mutex', '::boost::interprocess::interprocess_upgradable_mutex')
LOCKS = (f'cxxRecordDecl(anyOf(hasAnyName({names(*STD_LOCKS, *BOOST_LOCKS)}),'
         'has(fieldDecl(hasType(recordDecl(hasAnyName("__pthread_mutex_s","__pthread_rwlock_arch_t")))))))')
# What holds a lock: blocking when what it holds blocks.
HOLDERS = names('::std::lock_guard', '::std::unique_lock', '::std::shared_lock', '::std::scoped_lock',
                '::boost::lock_guard', '::boost::unique_lock', '::boost::shared_lock', '::boost::upgrade_lock',
                '::boost::shared_lock_guard', '::boost::interprocess::scoped_lock')
HELD_LOCK = f'hasCanonicalType(hasDeclaration({LOCKS}))'
HOLDER_OF_LOCK = (f'classTemplateSpecializationDecl(hasAnyName({HOLDERS}),'
                  f'hasTemplateArgument(0,refersToType({HELD_LOCK})))')
LOCKISH = f'hasCanonicalType(hasDeclaration(cxxRecordDecl(anyOf({LOCKS},{HOLDER_OF_LOCK}))))'
CONDITIONS = ('cxxRecordDecl(anyOf(hasAnyName("::std::condition_variable","::std::condition_variable_any",'
              '"::std::_V2::condition_variable_any","::boost::condition_variable","::boost::condition_variable_any",'
              '"::boost::interprocess::interprocess_condition","::boost::interprocess::interprocess_condition_any"),'
              'has(fieldDecl(hasType(recordDecl(hasName("__pthread_cond_s")))))))')
SEMAPHORES = ('cxxRecordDecl(hasAnyName("::std::counting_semaphore","::std::latch","::std::barrier","::boost::barrier",'
              '"::boost::latch","::boost::interprocess::interprocess_semaphore"))')
FUTURES = 'cxxRecordDecl(hasAnyName("::std::future","::std::shared_future","::boost::future","::boost::shared_future",' \
          '"::boost::unique_future",'\
          '"::std::__basic_future","::boost::detail::basic_future"))'
THREADS = 'cxxRecordDecl(hasAnyName("::std::thread","::std::jthread","::boost::thread","::boost::asio::thread_pool"))'
ATOMICS = 'cxxRecordDecl(matchesName("^::std::(__)?atomic"))'
ASIO = 'cxxRecordDecl(matchesName("^::boost::(asio|beast)::"))'
# What reads an atomic in a loop's condition: a load, a conversion, or a read-modify-write
# (exchange, fetch_*) whose answer the loop waits to change.
ATOMIC_READ = (f'hasDescendant(memberExpr(member(cxxMethodDecl(anyOf(hasAnyName("load","exchange","fetch_add","fetch_sub",'
               f'"fetch_and","fetch_or","fetch_xor"),cxxConversionDecl()),ofClass({ATOMICS})))))')
# A compare-exchange loop that puts back the value it expects each time round waits for the value
# to come back: a spin lock. (One that keeps the value the failure wrote retries an update instead.)
EXPECTED = (f'hasCondition(hasDescendant(cxxMemberCallExpr(callee(cxxMethodDecl(matchesName("compare_exchange"),'
            f'ofClass({ATOMICS}))),hasArgument(0,ignoringParenImpCasts(declRefExpr(to(varDecl().bind("expected"))))))))')
RESET = ('hasBody(hasDescendant(binaryOperator(isAssignmentOperator(),hasLHS(ignoringParenImpCasts(declRefExpr(to('
         'varDecl(equalsBoundNode("expected")))))))))')
# A loop body that only passes the time: nothing, or a yield or a pause hint.
YIELD = ('callExpr(callee(functionDecl(hasAnyName("::std::this_thread::yield","::sched_yield",'
         '"::boost::this_thread::yield","::_mm_pause","__builtin_ia32_pause"))))')
IDLE = f'anyOf(nullStmt(),{YIELD},compoundStmt(unless(has(stmt(unless(anyOf(nullStmt(),{YIELD})))))))'

# open's flags that keep it from waiting: O_NONBLOCK, O_DIRECTORY, O_PATH, or O_CREAT and O_EXCL together.
FLAG = 'anyOf(integerLiteral(equals({0})),hasDescendant(integerLiteral(equals({0}))))'
OPEN_WAITS = ('unless(hasArgument({0},anyOf(' + ','.join(FLAG.format(f) for f in (0o4000, 0o200000, 0o10000000))
              + f',allOf({FLAG.format(0o100)},{FLAG.format(0o200)}))))')


def system_call_numbers():
    """{kernel name: number} of the system calls of the machine the build targets, as the C library's
    headers number them (on x86-64, the kernel's asm/unistd_64.h): a raw call is read by its number."""
    try:
        run = subprocess.run(['clang++', '-dM', '-E', '-x', 'c++', '-'], input='#include <sys/syscall.h>\n',
                             capture_output=True, text=True)
    except OSError:
        return {}  # main() says so (the thread-safety check, which imports this, skips without clang)
    if run.returncode != 0:
        return {}  # a list cut short would leave calls out unseen: main() says clang++ gave none
    return {m.group(1): int(m.group(2)) for m in re.finditer(r'^#define __NR_(\w+) (\d+)$', run.stdout, re.M)}


SYSTEM_CALLS = system_call_numbers()

# What parks a fiber until the runtime wakes it: fine on a fiber, but not while others wait for it.
PARKS = ('anyOf(callExpr(callee(functionDecl(matchesName("^::vesk::host::runtime::(run_blocking|run_off_carrier|'
         'sleep_for|sleep_until)$")))),memberExpr(member(cxxMethodDecl(hasAnyName("get","wait","wait_for",'
         '"wait_until","acquire"),ofClass(matchesName("^::vesk::host::runtime::"))))))')

# The one list of what blocks or pins a thread: (rule, what, matcher).
#   type      a typeLoc(...) matcher body: the type, however spelled, wherever written
#   stmt      a stmt matcher: a call, a reference, a construction
#   decl      a decl matcher
BLOCKING = [
    # Locks of std, POSIX and boost, and what locks them.
    ('mutex', 'type', f'loc(qualType(hasCanonicalType(hasDeclaration({LOCKS}))))'),
    ('mutex', 'stmt', f'memberExpr(member(cxxMethodDecl(ofClass({LOCKS}))))'),
    ('mutex', 'stmt', f'memberExpr(member(cxxMethodDecl(ofClass({HOLDER_OF_LOCK}))))'),
    # A holder locks only what it is given: one made without a lock (or a holder of one) waits for nothing.
    ('mutex', 'stmt', f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName({HOLDERS})))),'
                      f'hasAnyArgument(expr(hasType({LOCKISH}))))'),
    ('mutex', 'stmt', f'callExpr(callee(functionDecl(hasAnyName("::std::lock","::std::try_lock","::boost::lock"))),'
                      f'hasAnyArgument(expr(hasType({LOCKISH}))))'),
    ('mutex', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(pthread_(mutex|rwlock|spin)_(timed|clock)?(rd|wr)?lock|'
                      'mtx_(timed)?lock)$"))))'),
    # Condition variables.
    ('condition_variable', 'type', f'loc(qualType(hasCanonicalType(hasDeclaration({CONDITIONS}))))'),
    ('condition_variable', 'stmt', f'memberExpr(member(cxxMethodDecl(ofClass({CONDITIONS}))))'),
    ('condition_variable', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(pthread_cond_(timed|clock)?wait|'
                                   'cnd_(timed)?wait)$"))))'),
    # Semaphores, latches, barriers.
    ('semaphore', 'type', f'loc(qualType(hasCanonicalType(hasDeclaration({SEMAPHORES}))))'),
    ('semaphore', 'type', 'loc(typedefType(hasDeclaration(typedefNameDecl(hasAnyName("::sem_t","::pthread_barrier_t")))))'),
    ('semaphore', 'stmt', f'memberExpr(member(cxxMethodDecl(ofClass({SEMAPHORES}))))'),
    # System V semaphores wait in semop until the count allows.
    ('semaphore', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(sem_(timed|clock)?wait|pthread_barrier_wait|'
                          'semop|semtimedop)$"))))'),
    # Waits, joins and gets; spins.
    ('wait', 'stmt', f'memberExpr(member(cxxMethodDecl(hasAnyName("get","wait","wait_for","wait_until"),ofClass({FUTURES}))))'),
    ('wait', 'stmt', f'memberExpr(member(cxxMethodDecl(hasAnyName("join","try_join_for","try_join_until","wait"),'
                     f'ofClass({THREADS}))))'),
    # Threads that join when they go out of scope.
    ('wait', 'type', 'loc(qualType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasAnyName("::std::jthread",'
                     '"::boost::scoped_thread","::boost::strict_scoped_thread","::boost::thread_group"))))))'),
    ('wait', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::std::async","::boost::async","::pthread_join",'
                     '"::pthread_timedjoin_np","::pthread_clockjoin_np","::thrd_join","::std::atomic_wait","::std::atomic_wait_explicit",'
                     '"::std::atomic_flag_wait","::std::atomic_flag_wait_explicit","::boost::wait_for_all","::boost::wait_for_any"))))'),
    ('wait', 'stmt', f'memberExpr(member(cxxMethodDecl(hasName("wait"),ofClass({ATOMICS}))))'),
    ('wait', 'stmt', 'memberExpr(member(cxxMethodDecl(hasAnyName("test_and_set","test"),ofClass(hasName("::std::atomic_flag")))),'
                     'hasAncestor(stmt(anyOf(whileStmt(),doStmt(),forStmt()))))'),
    # A loop that does nothing but read an atomic until it changes spins the carrier: what would
    # change it may be a fiber queued behind the spinner on the same carrier.
    ('wait', 'stmt', f'stmt(anyOf(whileStmt(hasCondition({ATOMIC_READ}),hasBody({IDLE})),'
                     f'doStmt(hasCondition({ATOMIC_READ}),hasBody({IDLE})),forStmt(hasCondition({ATOMIC_READ}),hasBody({IDLE}))))'),
    # A function-local static is built under a guard every other caller waits on; an initializer
    # that waits for a lane or sleeps keeps those callers' carriers waiting meanwhile (or, on the
    # same carrier, never done).
    ('wait', 'decl', f'varDecl(isStaticLocal(),hasInitializer(hasDescendant(expr({PARKS}))))'),
        ('wait', 'stmt', f'stmt(anyOf(whileStmt({EXPECTED},{RESET}),doStmt({EXPECTED},{RESET}),forStmt({EXPECTED},{RESET})))'),
    # Sleeps, and waits on nothing in particular used as sleeps.
    ('sleep', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::std::this_thread::sleep_for","::std::this_thread::sleep_until",'
                      '"::boost::this_thread::sleep_for","::boost::this_thread::sleep_until","::boost::this_thread::sleep",'
                      '"::boost::this_thread::no_interruption_point::sleep_for","::sleep","::usleep","::nanosleep",'
                      '"::clock_nanosleep","::thrd_sleep","::pause","::sigsuspend","::sigwait","::sigwaitinfo",'
                      '"::select","::pselect","::ppoll","::epoll_pwait","::epoll_pwait2"))))'),
    # A poll with a zero timeout only looks; any other waits. A sigtimedwait given a constant
    # all-zero timespec only takes a pending signal.
    ('sleep', 'stmt', 'callExpr(callee(functionDecl(hasName("::poll"))),'
                      'unless(hasArgument(2,ignoringParenImpCasts(integerLiteral(equals(0))))))'),
    # Taken as a value rather than called, their timeout is out of sight: the pointer counts as the wait.
    ('sleep', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::poll","::epoll_wait","::sigtimedwait"))),'
                      'unless(hasParent(implicitCastExpr(hasParent(callExpr(callee(functionDecl('
                      'hasAnyName("::poll","::epoll_wait","::sigtimedwait")))))))))'),
    ('sleep', 'stmt', 'callExpr(callee(functionDecl(hasName("::epoll_wait"))),'
                      'unless(hasArgument(3,ignoringParenImpCasts(integerLiteral(equals(0))))))'),
    ('sleep', 'stmt', 'callExpr(callee(functionDecl(hasName("::sigtimedwait"))),'
                      'unless(hasArgument(2,ignoringParenImpCasts(unaryOperator(hasOperatorName("&"),hasUnaryOperand('
                      'declRefExpr(to(varDecl(hasType(isConstQualified()),hasInitializer(ignoringImplicit(initListExpr('
                      'unless(has(expr(unless(anyOf(implicitValueInitExpr(),'
                      'ignoringParenImpCasts(integerLiteral(equals(0))))))))))))))))))))'),
    # Blocking I/O and process calls.
    ('io', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::system","::std::system","::popen","::pclose","::wait",'
                   '"::waitpid","::wait3","::wait4","::waitid","::getaddrinfo","::getnameinfo","::gethostbyname",'
                   '"::gethostbyname2","::gethostbyname_r","::gethostbyaddr","::res_query","::res_search","::flock",'
                   '"::lockf","::fsync","::fdatasync","::sync","::syncfs"))))'),
    # Descriptor I/O waits for the peer unless the call itself says not to; a descriptor made
    # non-blocking is a property the check cannot see, so such a place is listed with its reason.
    # Every read and write of a descriptor, by family: plain, vectored, positioned, spliced.
    ('io', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(p?(read|write)v?2?|p(read|write)(v|v2)?64(v2)?|accept4?|'
                   'connect|splice|vmsplice|tee|sendfile(64)?|copy_file_range)$"))))'),
    ('io', 'stmt', 'callExpr(callee(functionDecl(hasAnyName("::recv","::recvfrom","::recvmsg","::recvmmsg","::send",'
                   '"::sendto","::sendmsg","::sendmmsg"))),'
                   'unless(hasAnyArgument(anyOf(declRefExpr(to(enumConstantDecl(hasName("MSG_DONTWAIT")))),'
                   'hasDescendant(declRefExpr(to(enumConstantDecl(hasName("MSG_DONTWAIT")))))))))'),
    # Message queues of System V and POSIX wait for a message, or for room for one.
    ('io', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(msgrcv|msgsnd|mq_(timed)?(receive|send))$"))))'),
    # stdio's opens, reads and flushes wait on the file or the peer behind it, and so do the
    # standard input and the file streams of iostreams (a file stream reads as it is made).
    ('io', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(__isoc(99|23)_)?(fopen(64)?|freopen(64)?|'
                   'v?f?scanf|f?getw?c(har)?(_unlocked)?|_IO_getc|fgetws|fgets(_unlocked)?|gets|fread(_unlocked)?|'
                   'getline|getdelim|fflush|fwrite(_unlocked)?|fputw?s(_unlocked)?|f?putw?c(_unlocked)?|v?fprintf|'
                   'fclose|fseeko?(64)?|fsetpos(64)?|rewind)$"))))'),
    ('io', 'type', 'loc(qualType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasAnyName("::std::basic_ifstream",'
                   '"::std::basic_ofstream","::std::basic_fstream","::std::basic_filebuf","::__gnu_cxx::stdio_filebuf"))))))'),
    ('io', 'stmt', 'declRefExpr(to(varDecl(hasAnyName("::std::cin","::std::wcin"))))'),
    # An open waits when the file is a FIFO without its other end, unless it is asked not to wait
    # (O_NONBLOCK), opens a directory or only a path (O_DIRECTORY, O_PATH), or makes the file
    # itself (O_CREAT with O_EXCL).
    ('io', 'stmt', f'callExpr(anyOf(allOf(callee(functionDecl(hasAnyName("::open","::open64"))),{OPEN_WAITS.format(1)}),'
                   f'allOf(callee(functionDecl(hasAnyName("::openat","::openat64"))),{OPEN_WAITS.format(2)})))'),
    # The file system: every call that goes to the disk (a stat, a directory listed or made, a file
    # renamed, removed, copied or linked) waits on it, and on a network file system on its server.
    # std::filesystem's free functions do (all but those that only read a file_status already
    # got, and path's own, which only compute), and so do the directory iterators and a
    # directory_entry's refresh and lookups; so do the C library's calls underneath them.
    ('filesystem', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::std::filesystem::(__cxx11::)?[a-z_0-9]+$"),'
                           'unless(cxxMethodDecl()),unless(hasAnyName("swap","hash_value","u8path","begin","end",'
                           '"status_known")),unless(hasParameter(0,hasType(hasUnqualifiedDesugaredType(recordType('
                           'hasDeclaration(cxxRecordDecl(hasName("::std::filesystem::file_status")))))))))))'),
    ('filesystem', 'stmt', 'memberExpr(member(cxxMethodDecl(hasAnyName("increment","operator++","refresh",'
                           '"exists","is_block_file","is_character_file","is_directory","is_fifo","is_other",'
                           '"is_regular_file","is_socket","is_symlink","file_size","hard_link_count","last_write_time",'
                           '"status","symlink_status","assign","replace_filename"),ofClass(matchesName('
                           '"^::std::filesystem::(__cxx11::)?(recursive_directory_iterator|directory_iterator|'
                           'directory_entry)$")))))'),
    ('filesystem', 'stmt', 'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(unless(anyOf(isCopyConstructor(),'
                           'isMoveConstructor(),isDefaultConstructor())),ofClass(matchesName("^::std::filesystem::'
                           '(__cxx11::)?(recursive_directory_iterator|directory_iterator|directory_entry)$")))))'),
    ('filesystem', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::(l?stat(64)?|fstatat(64)?|statx|statv?fs(64)?|'
                           'mkdir(at)?|rmdir|unlink(at)?|rename(at2?)?|remove|(fd)?opendir|readdir(64)?(_r)?|scandir(at)?|'
                           'realpath|canonicalize_file_name|(f)?access(at)?|euidaccess|chmod|fchmodat|l?chown|fchownat|'
                           'truncate(64)?|mk(o|s|os)?temps?(64)?|mkdtemp|tmpfile(64)?|symlink(at)?|link(at)?|'
                           'readlink(at)?|utimes?|utimensat|futimesat|n?ftw(64)?|glob(64)?|chdir|mkfifo(at)?|'
                           'mknod(at)?)$"))))'),
    # A record lock that waits for its holder (F_SETLKW, F_OFD_SETLKW), called by name or by number.
    ('io', 'stmt', 'callExpr(anyOf(allOf(callee(functionDecl(hasName("::fcntl"))),hasArgument(1,{0})),'
                   'allOf(callee(functionDecl(hasName("::syscall"))),hasArgument(0,ignoringParenImpCasts(integerLiteral('
                   'equals({1})))),hasArgument(2,{0}))))'.format(
                       'ignoringParenImpCasts(integerLiteral(anyOf(equals(7),equals(38))))', SYSTEM_CALLS.get('fcntl', -1))),
    # Boost.Process: running a child to its end, or waiting for one.
    ('io', 'stmt', 'declRefExpr(to(functionDecl(matchesName("^::boost::process::(v1::)?system$"))))'),
    ('io', 'stmt', 'memberExpr(member(cxxMethodDecl(hasAnyName("wait","wait_for","wait_until","join"),'
                   'ofClass(matchesName("^::boost::process::(v1::)?(child|group)$")))))'),
    # A once-only initialisation parks every other caller until the first is done.
    ('wait', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::std::call_once","::boost::call_once","::pthread_once","::call_once"))))'),
    # asio's thread pool joins its threads when it is destroyed.
    ('wait', 'type', 'loc(qualType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasName("::boost::asio::thread_pool"))))))'),
    # The client libraries the server links, called synchronously: each waits for its service's answer.
    ('curl', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::curl_easy_perform","::curl_multi_wait","::curl_multi_poll"))))'),
    ('redis', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::redisConnect","::redisConnectWithTimeout","::redisConnectUnix",'
                      '"::redisConnectUnixWithTimeout","::redisConnectWithOptions","::redisReconnect","::redisCommand",'
                      '"::redisvCommand","::redisCommandArgv","::redisGetReply","::redisBufferRead","::redisBufferWrite"))))'),
    ('postgres', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::PQconnectdb","::PQconnectdbParams","::PQsetdbLogin",'
                         '"::PQreset","::PQping","::PQpingParams","::PQexec","::PQexecParams","::PQexecPrepared",'
                         '"::PQprepare","::PQdescribePrepared","::PQdescribePortal","::PQgetResult","::PQcancel",'
                         '"::PQgetCopyData","::PQputCopyData","::PQputCopyEnd","::PQfn"))))'),
    ('mysql', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::mysql_real_connect","::mysql_query","::mysql_real_query",'
                      '"::mysql_send_query","::mysql_read_query_result","::mysql_store_result","::mysql_fetch_row",'
                      '"::mysql_next_result","::mysql_commit","::mysql_rollback","::mysql_autocommit","::mysql_ping",'
                      '"::mysql_reset_connection","::mysql_change_user","::mysql_select_db","::mysql_kill",'
                      '"::mysql_stmt_prepare","::mysql_stmt_execute","::mysql_stmt_fetch","::mysql_stmt_store_result"))))'),
    ('sqlite', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::sqlite3_open","::sqlite3_open_v2","::sqlite3_open16",'
                       '"::sqlite3_exec","::sqlite3_step","::sqlite3_prepare","::sqlite3_prepare_v2","::sqlite3_prepare_v3",'
                       '"::sqlite3_get_table","::sqlite3_backup_step","::sqlite3_wal_checkpoint","::sqlite3_wal_checkpoint_v2",'
                       '"::sqlite3_blob_open","::sqlite3_blob_read","::sqlite3_blob_write"))))'),
    # soci: a session made with what to connect to connects; its and its statements' calls run
    # on the database; `sql << "..."` runs when the statement it builds ends.
    ('soci', 'stmt', 'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName("::soci::session",'
                     '"::soci::transaction","::soci::rowset")))),hasArgument(0,expr()))'),
    ('soci', 'stmt', 'callExpr(callee(functionDecl(hasAnyName("::std::make_unique","::std::make_shared"),'
                     'hasTemplateArgument(0,refersToType(hasDeclaration(cxxRecordDecl(hasAnyName("::soci::session",'
                     '"::soci::transaction"))))))),hasArgument(0,expr()))'),
    ('soci', 'stmt', 'memberExpr(member(cxxMethodDecl(hasAnyName("open","reconnect","begin","commit","rollback",'
                     '"execute","fetch","get_next_sequence_value","get_last_insert_id","get_table_names"),'
                     'ofClass(hasAnyName("::soci::session","::soci::statement","::soci::transaction")))))'),
    ('soci', 'stmt', 'cxxOperatorCallExpr(hasOverloadedOperatorName("<<"),callee(cxxMethodDecl(ofClass(hasAnyName('
                     '"::soci::session","::soci::details::once_type")))))'),
    # Synchronous asio and beast: the call parks the thread until the operation is done.
    ('asio', 'stmt', f'memberExpr(member(cxxMethodDecl(hasAnyName("run","run_one","run_for","run_until","wait","connect",'
                     '"read_some","write_some","receive","send","receive_from","send_to","accept","resolve","handshake",'
                     f'"read","write","join"),ofClass({ASIO}))))'),
    ('asio', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::boost::asio::read","::boost::asio::write",'
                     '"::boost::asio::read_until","::boost::asio::read_at","::boost::asio::write_at","::boost::asio::connect",'
                     '"::boost::beast::http::read","::boost::beast::http::read_header","::boost::beast::http::read_some",'
                     '"::boost::beast::http::write","::boost::beast::http::write_header","::boost::beast::http::write_some"))))'),
    # A socket iostream connects as it is made and reads and writes synchronously.
    ('asio', 'type', 'loc(qualType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasName("::boost::asio::basic_socket_iostream"))))))'),
    # A TLS stream's own shutdown waits for the peer's close_notify (a socket's shutdown does not).
    ('asio', 'stmt', 'memberExpr(member(cxxMethodDecl(hasName("shutdown"),ofClass(hasName("::boost::asio::ssl::stream")))))'),
    # Thread storage, in every spelling.
    ('thread_local', 'decl', 'varDecl(hasThreadStorageDuration())'),
    ('thread_local', 'type', 'loc(qualType(hasCanonicalType(hasDeclaration(cxxRecordDecl(hasName("::boost::thread_specific_ptr"))))))'),
    ('thread_local', 'type', 'loc(typedefType(hasDeclaration(typedefNameDecl(hasName("::pthread_key_t")))))'),
    ('thread_local', 'stmt', 'declRefExpr(to(functionDecl(hasAnyName("::pthread_key_create","::pthread_setspecific",'
                             '"::pthread_getspecific","::pthread_key_delete"))))'),
]
# A raw system call is one of the calls above by its number: the kernel's name for each number (as
# the C library's headers give them for the machine the build targets) is looked up among the names
# the entries above list, so a family added there is caught by number too. The kernel's own name
# may be a listed call's with `rt_` before it or a version after it (rt_sigtimedwait, pselect6,
# x86-64's epoll_wait_old); these wait too but have no C library function to be listed by.
# A yield is named above only as what a spin's body does, and fcntl waits only for the record lock
# its entry names by number as well.
NOT_BY_NUMBER = ('sched_yield', 'fcntl')
WAITS_WITHOUT_WRAPPER = ('futex', 'futex_waitv', 'io_getevents', 'io_pgetevents', 'io_uring_enter', 'openat2',
                         'open_by_handle_at', 'sync_file_range')


def waiting_system_calls(entries):
    """The numbers of the system calls that the named entries of `entries` list as blocking."""
    text = ' '.join(m for _, _, m in entries)
    exact = set(re.findall(r'"::(\w+)"', text)) | set(WAITS_WITHOUT_WRAPPER)
    families = [re.compile(p) for p in re.findall(r'matchesName\("\^::(\(.*?\))\$"\)', text)]

    def listed(name):
        return name in exact or any(f.fullmatch(name) for f in families)
    return sorted(number for name, number in SYSTEM_CALLS.items() if name not in NOT_BY_NUMBER
                  if any(listed(n) for n in {name, re.sub(r'^rt_', '', name), re.sub(r'(\d+|_old)$', '', name)}))


# A raw system call: one of those that wait, or one whose number is not written in place.
BLOCKING.append(('io', 'stmt', f'callExpr(callee(functionDecl(hasName("::syscall"))),anyOf(unless(hasArgument(0,'
                               f'ignoringParenImpCasts(integerLiteral()))),hasArgument(0,ignoringParenImpCasts('
                               f'integerLiteral(anyOf({",".join(f"equals({n})" for n in waiting_system_calls(BLOCKING))}))))))'))
# `compiler`: code GCC (which builds the server) and clang (which reads it here) see differently.
RULES = sorted({rule for rule, _, _ in BLOCKING} | {'compiler'})

ADVICE = {
    'mutex': 'a std, POSIX or boost lock blocks the carrier and is invisible to the fiber switch check; '
             'use host/runtime/mutex.hpp (ThreadMutex, SharedThreadMutex, or FiberMutex across waits)',
    'condition_variable': 'a std, POSIX or boost condition variable blocks the carrier; use host::runtime::Condition',
    'semaphore': 'a std, POSIX or boost semaphore, latch or barrier blocks the carrier; '
                 'wait with host/runtime (Condition, futures, Semaphore)',
    'wait': 'a future\'s get or wait, a thread\'s join, a once-only call, an atomic wait or a spin blocks the carrier; '
            'wait with host/runtime\'s futures and Condition',
    'sleep': 'a thread sleep (or a poll, select or pause used as one) blocks the carrier; use host::runtime::sleep_for',
    'io': 'a process call, a name lookup, a file lock or sync, or I/O on a blocking descriptor blocks the carrier; hand it to its lane (run_blocking)',
    'filesystem': 'a file-system call (std::filesystem, a directory listed, a stat, a file made, renamed or removed) '
                  'waits on the disk with the carrier held; hand it to its lane (run_blocking)',
    'curl': 'a libcurl easy transfer (or a multi wait) blocks the carrier until the peer answers; '
            'use the HTTP client, which hands it to the transfer loops',
    'redis': 'a synchronous hiredis call blocks the carrier until Redis answers; hand it to the store lane (run_blocking)',
    'postgres': 'a synchronous libpq call blocks the carrier until PostgreSQL answers; hand it to its lane (run_blocking)',
    'mysql': 'a synchronous MariaDB client call blocks the carrier until the server answers; '
             'hand it to its lane (run_blocking)',
    'sqlite': 'an SQLite open, prepare or step blocks the carrier on the file and its locks; '
              'hand it to its lane (run_blocking)',
    'soci': 'a soci session\'s connect or a statement run blocks the carrier until the database answers; '
            'hand it to its lane (run_blocking)',
    'asio': 'a synchronous asio or beast call parks the carrier until it is done; use the runtime\'s transports '
            'or hand it to its lane (run_blocking)',
    'thread_local': 'a fiber may resume on another carrier, so thread storage is not the fiber\'s; '
                    'keep the state in the request or the fiber',
    'compiler': 'GCC builds this code differently from what clang reads here (a test of the compiler or its '
                'version), so the check cannot vouch for what GCC compiles; test a feature, not the compiler',
}


def each(branches):
    return branches[0] if len(branches) == 1 else f'eachOf({",".join(branches)})'


def matchers(mine, lanes, guard=False):
    """clang-query commands, one per kind of node, all applied in one parse. Every match binds the
    rule it breaks; a use of a wrapper type also binds `at`, the blocking thing inside it, so the use
    counts only when that thing sits where it is allowed (elsewhere it is reported itself). Each
    name carries the index of the BLOCKING entry that matched (`mutex.3`, `at.12`), so a report
    says which entries it rests on; a wrapper's use binds its rule without one.

    Functions are not judged here but summarised, so that a wrapper defined in another unit is
    followed as well as one defined in this: for every declaration of ours whose body this unit
    holds (`fn`), the blocking things its body does (`at.N`), the functions of ours it calls or
    takes the address of (`callee`, at `site`), and the methods it overrides. A function template's
    instances are also named by the template's first declaration (`fn_tpl`, `callee_tpl`), the one
    place every unit that uses the template agrees on.

    With `guard`, the walks of statements and types also list the references a batch of units
    is judged by (unit_batches.guard_matchers), beside the rules rather than under the lanes'
    filter: a reference counts wherever it is written."""
    in_mine = f'isExpansionInFileMatching("{mine}")'
    # A lambda handed to a lane's function (or to the making of a thread of its own, whose
    # constructor the list names the same way) runs off the carriers; one called on the spot in
    # that call's arguments runs on the caller, before the lane is asked.
    lane = f'functionDecl(hasAnyName({names(*lanes)}))'
    call = f'expr(anyOf(callExpr(callee({lane})),cxxConstructExpr(hasDeclaration({lane}))))'
    wrapping = ('expr(anyOf(materializeTemporaryExpr(),implicitCastExpr(),cxxBindTemporaryExpr(),exprWithCleanups(),'
                'parenExpr(),cxxFunctionalCastExpr(),cxxConstructExpr()),hasParent({}))')
    # Between the lambda and the call: the temporaries, conversions and the std::function (or
    # other callable) made of it on the way into a parameter.
    handed = call
    for _ in range(6):
        handed = f'anyOf({call},{wrapping.format(handed)})'
    # Only the lambda's body runs there: its captures are made by the caller.
    # (The body's parent is the closure's call operator, whose class the lambda expression holds.)
    not_on_lane = (f'unless(hasAncestor(compoundStmt(hasParent(cxxMethodDecl(ofClass(cxxRecordDecl(hasParent('
                   f'lambdaExpr(hasParent({handed}))))))))))' if lanes else None)
    lane_filter = f',{not_on_lane}' if not_on_lane else ''

    def direct(kind):
        return [f'{through_pointers(m)}.bind("{rule}.{i}")' for i, (rule, what, m) in enumerate(BLOCKING) if what == kind]

    types, stmts = direct('type'), direct('stmt')
    # Wrapper types: a type of ours that holds a blocking member or base; a use of thread storage
    # declared elsewhere.
    for rule in RULES:
        for i, (r, what, m) in enumerate(BLOCKING):
            if r == rule and what == 'type' and m.startswith('loc(qualType('):
                held = m[len('loc('):-1]
                record = (f'cxxRecordDecl({in_mine},anyOf(has(fieldDecl(hasType({held})).bind("at.{i}")),'
                          f'isDerivedFrom(cxxRecordDecl(has(fieldDecl(hasType({held})).bind("at.{i}"))))))')
                types.append(f'loc(qualType(hasCanonicalType(hasDeclaration({record})))).bind("{rule}")')
    storage = next(i for i, (rule, what, _) in enumerate(BLOCKING) if rule == 'thread_local' and what == 'decl')
    stmts.append(f'declRefExpr(to(varDecl(hasThreadStorageDuration()).bind("at.{storage}"))).bind("thread_local")')
    inner = [f'{through_pointers(m)}.bind("at.{i}")' for i, (_, what, m) in enumerate(BLOCKING) if what == 'stmt']
    inner.append(f'expr({PARKS}).bind("parks")')
    template = 'optionally(hasParent(functionTemplateDecl().bind("{}_tpl")))'
    callee = f'functionDecl({in_mine},{template.format("callee")}).bind("callee")'
    # What a body calls without naming it: the constructor of what it makes and the destructor
    # that runs at the end of its scope; the lock() a lock holder or std::lock calls on what it is
    # given. And what it names that holds functions: a variable or member of ours whose initializer
    # names them (a std::function, a struct of pointers), called wherever it is read; a variable
    # whose initializer this unit cannot see (defined in another) may be one.
    record_of = 'expr(hasType(hasCanonicalType(hasDeclaration(cxxRecordDecl({})))))'
    lockable = record_of.format(f'hasMethod(cxxMethodDecl({in_mine},hasAnyName("lock","lock_shared","try_lock"))'
                                '.bind("callee"))')
    holders = (f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasAnyName({HOLDERS})))),'
               f'hasAnyArgument({lockable}))')
    held = f'callExpr(callee(functionDecl(hasAnyName("::std::lock","::std::try_lock","::boost::lock"))),hasAnyArgument({lockable}))'
    holding = f'anyOf(varDecl({in_mine}),fieldDecl({in_mine}))'
    code = 'expr(anyOf(declRefExpr(to(functionDecl())),lambdaExpr()))'
    holds_code = f'expr(anyOf({code},hasDescendant({code})))'
    sites = (f'eachOf(declRefExpr(to({callee})),memberExpr(member({callee})),cxxConstructExpr(hasDeclaration({callee})),'
             f'cxxConstructExpr(hasType(hasCanonicalType(hasDeclaration(cxxRecordDecl(has(cxxDestructorDecl({in_mine})'
             f'.bind("callee"))))))),{holders},{held},'
             f'declRefExpr(to(varDecl({in_mine},hasGlobalStorage(),unless(hasInitializer(unless({holds_code}))))'
             '.bind("callee"))),'
             f'memberExpr(member(fieldDecl({in_mine},hasInClassInitializer({holds_code})).bind("callee"))))')
    # What a static's initializer runs under its guard: the calls and constructions it makes itself,
    # not those of a lambda or function it only keeps.
    run_now = (f'eachOf(callExpr(callee({callee})),cxxConstructExpr(hasDeclaration({callee}))),'
               'unless(hasAncestor(lambdaExpr(hasAncestor(varDecl(isStaticLocal())))))')
    initializer = 'anyOf(varDecl(hasGlobalStorage(),hasInitializer({0})),fieldDecl(hasInClassInitializer({0})))'
    held_blocks = f'forEachDescendant(stmt({each(inner)}))'
    held_sites = f'forEachDescendant(stmt({sites}).bind("site"))'
    # Each `match` walks the whole AST, system headers and all, so every matcher of a kind of node
    # goes into one: a declaration's rules, its blocking things and its calls are branches of one
    # walk, and a match says by its names which branch gave it.
    summaries = [f'functionDecl({template.format("fn")},hasAnyBody(forEachDescendant(stmt({each(inner)}'
                 f'{lane_filter})))).bind("fn")',
                 f'functionDecl({template.format("fn")},hasAnyBody(forEachDescendant(stmt({sites}{lane_filter})'
                 '.bind("site")))).bind("fn")',
                 f'cxxMethodDecl(forEachOverridden(cxxMethodDecl({template.format("fn")}).bind("fn"))).bind("callee")',
                 f'decl({initializer.format(held_blocks)},{holding}).bind("fn")',
                 f'decl({initializer.format(held_sites)},{holding}).bind("fn")',
                 f'varDecl(isStaticLocal(),hasInitializer(eachOf(expr({run_now}),forEachDescendant(expr({run_now})))))'
                 '.bind("guarded")',
                 # For the thread-safety check: the functions the analysis is told to pass over, however
                 # the attribute is spelled.
                 'functionDecl(hasAttr("attr::NoThreadSafetyAnalysis")).bind("unchecked")']
    type_walk, stmt_walk = f'{each(types)}{lane_filter}', f'{each(stmts)}{lane_filter}'
    decls = direct('decl') + summaries
    if guard:
        guard_stmt, guard_type, guard_decl = guard_matchers(mine)
        type_walk = f'eachOf(typeLoc({type_walk}),{guard_type})'
        stmt_walk = f'eachOf(stmt({stmt_walk}),{guard_stmt})'
        decls.append(guard_decl)
    return ['set bind-root false', 'set output diag',
            f'match typeLoc({in_mine},{type_walk})',
            f'match stmt({in_mine},{stmt_walk})',
            f'match decl({in_mine},{each(decls)})']


def through_pointers(m):
    """A method named by `memberExpr(member(...))` is called as well through a pointer to it:
    `(t.*&std::thread::join)()`, std::invoke, std::mem_fn, a pointer kept for later."""
    if m.startswith('memberExpr(member('):
        return f'stmt(anyOf({m},declRefExpr(to({m[len("memberExpr(member("):]})))'[:-1]
    return m


def folders_pattern(folders):
    """A regex for paths below any of the folders, their common start written once outside the
    alternation: clang's regex engine then rejects a path without that start by a plain substring
    search, where an alternation costs a full match attempt for every node of every system header
    (two thirds of a unit's time, before)."""
    folders = sorted({f + os.sep for f in folders})
    # A folder below another adds nothing, and two lists of the same folders give one pattern.
    folders = [f for f in folders if not any(f != g and f.startswith(g) for g in folders)]
    common = os.path.commonprefix(folders)
    rest = [re.escape(f[len(common):]) for f in folders]
    return '^' + re.escape(common) + ('(' + '|'.join(rest) + ')' if any(rest) else '')


def headers_as_text(args):
    """The flags with every forced include, however spelled (build_units.forced_names), read as the
    header's text. Given `-include X`, clang's driver takes an X.gch beside X for its own precompiled
    form and stops at GCC's (a precompiled header of the build); a precompiled form clang made is
    dropped too, since the header it was made from is read."""
    out, i = [], 0
    while i < len(args):
        arg = args[i]
        one = forced_names(args[i:i + 4])
        if arg == '-include-pch':
            i += 2
        elif arg == '-Xclang' and args[i + 1:i + 2] == ['-include-pch']:
            i += 4
        elif one and forced_names(args[i:i + 1]) == one[:1] and len(one[0][0]) and arg not in (
                '-include', '-imacros', '--include', '--imacros', '-Xpreprocessor'):
            # A flag that names its header itself: -includeX, --include=X, -Wp,-include,X.
            out += ['-Xclang', '-imacros' if 'imacros' in one[0][1] else '-include', '-Xclang', one[0][0]]
            i += 1
        elif one and arg in ('-include', '-imacros', '--include', '--imacros'):
            out += ['-Xclang', '-imacros' if 'imacros' in arg else '-include', '-Xclang', one[0][0]]
            i += 2
        elif one and arg == '-Xpreprocessor':
            out += ['-Xclang', '-include', '-Xclang', one[0][0]]
            i += 4
        else:
            out.append(arg)
            i += 1
    return out


BORROWED_FLAGS = re.compile(r'^//\s*borrowed flags:(.*)$', re.M)
EXPECT_MARK = re.compile(r'\s//\s*expect:.*$')
# Code-generation flags of GCC's that clang's driver refuses as unknown: they change how code is
# laid out, never what the source means, so the check reads the unit without them.
GCC_ONLY_FLAGS = frozenset({'-fno-reorder-blocks-and-partition'})
UNKNOWN_ARGUMENT = re.compile(r"(?:unknown argument|unsupported option|unknown warning option)[^']*'([^']+)'")


@functools.lru_cache(maxsize=None)
def refused_by_clang(flags):
    """The flags of `flags` clang's driver refuses (GCC's own tuning, diagnostics and warnings, which
    GCC's build of a target, a precompiled header's among them, may carry): they say how GCC builds
    or warns, never what the code means, so the unit is read without them rather than not at all."""
    run = subprocess.run(['clang++', '-###', '-fsyntax-only', '-x', 'c++', os.devnull] + list(flags),
                         capture_output=True, text=True, errors='replace')
    return frozenset(UNKNOWN_ARGUMENT.findall(run.stderr))


@functools.lru_cache(maxsize=None)
def clang_resource_dir():
    run = subprocess.run(['clang++', '-print-resource-dir'], capture_output=True, text=True)
    return os.path.realpath(run.stdout.strip()) + os.sep if run.returncode == 0 and run.stdout.strip() else None


def compilers_own(path):
    """Whether the file is one of clang's own headers, which every unit clang reads may read, though
    the build's record of GCC's reads names none of them."""
    own = clang_resource_dir()
    return own is not None and path.startswith(own)


# The one parse serves the thread-safety check too: every warning off but the analysis (the build's
# GCC warning options mean nothing to clang), and none of them an error, so a report of the
# analysis never reads as a unit clang could not parse.
ANALYSIS_FLAGS = ['-Wno-everything', '-Wthread-safety', '-Wno-error']


def clang_flags(unit_args, borrowed, root, source, build_dir):
    # GCC has sized deallocation on by default, clang only when asked. Locations are the
    # files' own: a #line directive renames nothing.
    # A borrowed unit's ROOT comes first, so a tree checked in place of src/ resolves its own headers,
    # and the flags its `// borrowed flags:` line names come last (a fixture's own build flags; {here}
    # is its folder, {build} the build's tree).
    given = [arg for arg in gcc_flags(unit_args, borrowed, root, source, build_dir) if arg not in GCC_ONLY_FLAGS]
    refused = refused_by_clang(tuple(a for a in given if a.startswith(('-f', '-W', '-m', '--'))))
    kept = [arg for arg in given if arg not in refused]
    return headers_as_text(kept) + ANALYSIS_FLAGS + ['-fsized-deallocation', '-Xclang',
                                                     '-fno-diagnostics-use-presumed-location']


def gcc_flags(unit_args, borrowed, root, source, build_dir):
    """The unit's flags as its build gives them to GCC (a borrowed unit's as clang_flags says; a
    response file its line names is read from the fixture's folder, or left as it is when gone)."""
    extra = []
    if borrowed:
        with open(source, errors='replace') as text:
            here = os.path.dirname(source)
            # A fixture's mark at the end of the line is no flag.
            extra = [f.replace('{here}', here).replace('{build}', build_dir) for found in BORROWED_FLAGS.finditer(text.read())
                     for f in shlex.split(EXPECT_MARK.sub('', found.group(1)))]
        extra, missing = expand_response_files(extra, here)
        extra += ['@' + m for m in missing]
    return (['-I' + root] if borrowed else []) + unit_args[1:] + extra


CACHE_FORMAT = 7  # raise when what is kept per unit changes (run_query's shape, compiler_views' reading)
# clang's errors, with a location or without one (an unreadable precompiled header has none).
ERROR = re.compile(r'(^|: )(fatal )?error: ')
ERROR_AT = re.compile(r'^(.*?):(\d+):\d+: (fatal )?error: ')
NOTE = re.compile(r'^(.*?):(\d+):(\d+): note: "([a-z_]+(?:\.\d+)?)" binds here$')
# A report of the thread-safety analysis (a warning, or an error where a pragma of the code made it one).
ANALYSIS_REPORT = re.compile(r'^(.*?):(\d+):\d+: (?:warning|error): (.*?) \[(?:-Werror,)?-Wthread-safety[\w-]*\]$')


# clang's parse takes hundreds of megabytes in small pieces and keeps them to its end. glibc's
# allocator would take them a page at a time, give back what a burst freed and fault it in again:
# a third of a unit's CPU time went to page faults and TLB misses. Huge pages (where the kernel
# grants them on request) and a heap that grows in large steps and keeps what it freed cut that;
# they change only where the memory comes from, never what clang reads. Tunables the caller set
# come after these, so theirs win.
HEAP_TUNABLES = 'glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864:glibc.malloc.trim_threshold=1073741824'
CLANG_ENVIRONMENT = dict(os.environ, GLIBC_TUNABLES=':'.join(
    t for t in (HEAP_TUNABLES, os.environ.get('GLIBC_TUNABLES')) if t))


@functools.lru_cache(maxsize=None)
def queries_file(queries):
    """A file holding the clang-query commands, one a line: the one matcher is longer than the
    kernel lets a single argument be. Every run with these matchers shares it, and the reading
    threads of one run may ask for it at once: each writer fills a file of its own (named by its
    process and thread) and moves it into place whole, so clang-query never reads it cut short,
    and one found there that is not the whole text (left by a writer that died) is written again."""
    text = '\n'.join(queries) + '\n'
    path = os.path.join(tempfile.gettempdir(), f'vesk-rule-queries-{hashlib.sha256(text.encode()).hexdigest()[:16]}')
    try:
        with open(path) as kept:
            if kept.read() == text:
                return path
    except OSError:
        pass
    tmp = f'{path}.{os.getpid()}.{threading.get_ident()}'
    with open(tmp, 'w') as out:
        out.write(text)
    os.replace(tmp, path)
    return path


# clang-query ends what each `match` command found with a count ("0 matches.", "1 match.").
MATCH_COUNT = re.compile(r'^\d+ match(?:es)?\.$', re.M)


def run_query(source, flags, directory, queries):
    """What clang-query found in one unit: {'found': [(path, line, rule, at, entries)] where at is
    (path, line) or None and entries are the indices of the BLOCKING entries the match rests on;
    'blocks': [(keys, rule, path, line, entry)], a function (named by the places of its declarations)
    doing a blocking thing; 'calls': [(keys, callee keys, path, line, how)], a function naming another
    where it calls it (how "call") or being overridden by it (how "override"); 'thread_safety':
    [(path, line, text)], the thread-safety analysis's reports of the same parse; 'unchecked':
    [(path, line)], the functions the analysis is told to pass over; 'errors': [line]}. A batch's
    parse (unit_batches) gives besides 'refs': [(path of the reference, kind, path, line, column of
    the declaration)], 'fresh': [(path, line)] of the declarations clang says come first, and
    'stalled': whether clang was stopped for using no CPU."""
    code, out, err = run_watched(['clang-query', '-f', queries_file(tuple(queries)), source, '--'] + flags,
                                 directory, CLANG_ENVIRONMENT)
    analysis, errors, fresh, sentinels = set(), [], set(), set()
    for line in err.splitlines():
        report = ANALYSIS_REPORT.match(line)
        first = FRESH.match(line)
        sentinel = SENTINEL.search(line)
        if sentinel:
            sentinels.add((int(sentinel.group(1)), sentinel.group(2)))
        elif report:
            analysis.add((real(os.path.join(directory, report.group(1))), int(report.group(2)), report.group(3)))
        elif first:
            fresh.add((real(os.path.join(directory, first.group(1))), int(first.group(2))))
        elif ERROR.search(line):
            errors.append(line)
    if code != 0 and not errors:
        errors = [f'{source}: clang-query failed: {err.strip()[-500:]}']
    elif code == 0:
        # A run that applied fewer matchers than it was given found nothing for the rest, which
        # must never read as a unit with nothing to report.
        wanted = sum(1 for q in queries if q.startswith('match '))
        applied = len(MATCH_COUNT.findall(out))
        if applied < wanted:
            errors.append(f'{source}: clang-query applied {applied} of its {wanted} matchers '
                          f'({queries_file(tuple(queries))}): {err.strip()[-500:]}')
    found, blocks, calls, guarded, parks, unchecked, refs, block = set(), set(), set(), set(), set(), set(), set(), {}
    directives = set()

    def keys(*names):
        return tuple(sorted(':'.join(map(str, block[n])) for n in names if n in block))

    def close():
        if 'xref' in block:
            kind = next((k for k in ('xusing', 'xvar', 'xext', 'xdecl', 'xlib') if k in block), None)
            if kind:
                refs.add((block['xref'][0], kind, *block[kind]))
            return
        if 'xdirective' in block:
            directives.add(block['xdirective'][:2])
            return
        if 'fn' in block:
            fn = keys('fn', 'fn_tpl')
            if 'site' in block:
                calls.add((fn, keys('callee', 'callee_tpl'), *block['site'][:2], 'call'))
            elif 'callee' in block:
                calls.add((fn, keys('callee'), *block['callee'][:2], 'override'))
            for name, where in block.items():
                if name.startswith('at.'):
                    entry = int(name.split('.')[1])
                    blocks.add((fn, BLOCKING[entry][0], *where[:2], entry))
            if 'parks' in block:
                parks.add((fn, *block['parks'][:2]))
            return
        at = next((where[:2] for name, where in block.items() if name.startswith('at.')), None)
        entries = tuple(sorted(int(name.split('.')[1]) for name in block if '.' in name))
        if 'guarded' in block:
            # A function-local static's initializer naming functions of ours: whether one of them
            # waits for the runtime is known once every unit's summaries are joined.
            guarded.add((*block['guarded'][:2], keys('callee', 'callee_tpl')))
            return
        if 'unchecked' in block:
            unchecked.add(block['unchecked'][:2])
            return
        for name, where in block.items():
            rule = name.split('.')[0]
            if rule in RULES:
                found.add((where[0], where[1], rule, at, entries))

    for line in out.splitlines():
        if line.startswith('Match #'):
            close()
            block = {}
            continue
        note = NOTE.match(line)
        if note:
            block[note.group(4)] = (real(os.path.join(directory, note.group(1))), int(note.group(2)), int(note.group(3)))
    close()
    return {'found': [list(f) for f in sorted(found, key=str)], 'blocks': [list(b) for b in sorted(blocks)],
            'calls': [list(c) for c in sorted(calls)], 'guarded': [list(g) for g in sorted(guarded)],
            'parks': [list(p) for p in sorted(parks)], 'thread_safety': [list(a) for a in sorted(analysis)],
            'unchecked': [list(u) for u in sorted(unchecked)], 'errors': errors,
            'refs': sorted(refs), 'fresh': sorted(fresh), 'directives': sorted(directives),
            'sentinels': sorted(sentinels), 'stalled': code is None}


def load_allowed(path):
    """([(place, rules or None for all)], [places of fiber-safe API], [lane entry points])."""
    allowed, api, lanes = [], [], []
    for number, fields in listed_entries(path, 'a place (or api/lane and a name), its rules and its reason'):
        if fields[0] == 'lane':
            if not fields[1].startswith('::'):
                sys.exit(f'{path}:{number}: name the lane\'s function fully qualified, from ::')
            lanes.append(fields[1])
            continue
        if fields[0] == 'api':
            api.append(fields[1])
            continue
        rules = None if fields[1] == '*' else set(fields[1].split(','))
        unknown = (rules or set()) - set(RULES)
        if unknown:
            sys.exit(f'{path}:{number}: unknown rule {", ".join(sorted(unknown))}')
        allowed.append((fields[0], rules))
    return allowed, api, lanes


def under(rel, place):
    """The file is the place, or lies below it when the place is a folder ("dir/")."""
    return rel == place or (place.endswith('/') and rel.startswith(place))


def is_api(rel, api):
    return any(under(rel, place) for place in api)


def is_allowed(rel, rule, allowed):
    return any(under(rel, place) and (rules is None or rule in rules) for place, rules in allowed)


# How often a run that reads units with clang says how far it has got.
PROGRESS_SECONDS = 30


class UnitReader:
    """Reads the chosen units, each with one clang-query parse that serves both checks: the fiber
    rules' matchers and the thread-safety analysis's reports of the same parse (check_thread_safety.py
    reads them from here). What a unit gave is kept below .rule_checks/fiber_rules beside the compile
    database, keyed by its flags and the content of every file it read (and again by the code text of
    ours), so whichever check reads a unit first reads it for both, and a unit the other check is
    reading meanwhile is waited for rather than read again. The two compilers' preprocessors run over
    a unit only where it reads a file of ours that could read differently to them (compiler_views.py's
    may_differ) and is not allowed to (the `compiler` rule); nothing is read twice to find that out.
    Units that share their flags are read in batches (unit_batches.py), each batch kept by the keys
    of all its members; the preprocessors still run over each unit alone.

    Progress is printed every PROGRESS_SECONDS while clang reads; a clang run that uses no CPU at all
    for STALL_SECONDS is stopped and its unit reported unread, which is the only limit on a run."""

    def __init__(self, database, root, generated, sources, allowed_file, cache_dir, label):
        self.started = time.monotonic()
        self.label = label
        self.root = root
        self.build_dir = build_dir = os.path.dirname(os.path.realpath(database))
        # Whatever the build writes is ours too: a header generated outside its sources' folder
        # (an include folder of its own) is code the units run like any other.
        self.generated = ([os.path.realpath(generated)] if generated else []) + [build_dir]
        self.allowed, _, lanes = load_allowed(allowed_file)
        cache_dir = cache_dir or os.path.join(build_dir, '.rule_checks', 'fiber_rules')
        units = load_units(database)
        record_dependencies(units, build_dir)
        by_file = {u.source: u for u in units}
        if sources:
            donor = next((u for u in units if u.source.startswith(SOURCES + os.sep)), units[0])
            self.chosen = [(s, by_file.get(s, donor), s not in by_file) for s in map(os.path.realpath, sources)]
        else:
            gen_objects = os.path.join(build_dir, 'src') + os.sep
            self.chosen = [(u.source, u, False) for u in units
                           if u.source.startswith(root + os.sep) or (u.object or '').startswith(gen_objects)]
        # The matchers name our files by one pattern whatever tree is checked, so both checks and
        # every run over this build share what was kept.
        self.queries = matchers(folders_pattern([root, REPO_ROOT] + self.generated), lanes)
        # What is kept per unit depends on the matchers alone: the allowed list is applied afterwards,
        # so editing it reads nothing again (but for the compiler rule's views, below).
        self.salt = hashlib.sha256(f'{CACHE_FORMAT}\n'.encode() + '\n'.join(self.queries).encode()).hexdigest()
        # What was kept under other matchers (an earlier version of this check) is of no use: such a
        # run reads every unit again, as a first one does, and says so alike.
        self.matchers_file = os.path.join(cache_dir, 'matchers', self.salt)
        self.seen_before = os.path.exists(self.matchers_file)
        self.hashes = ContentHashes(os.path.join(cache_dir, 'content_hashes.json'))
        self.cache = ResultCache(cache_dir)
        self.locks = os.path.join(cache_dir, 'reading')
        os.makedirs(self.locks, exist_ok=True)
        self.counts = {'kept': 0, 'same code': 0, 'read': 0}
        self.done = 0
        self.progress = threading.Lock()
        # A batch's parse lists besides the references it is judged by, so it is kept apart from
        # what a unit read alone gave.
        self.batch_queries = matchers(folders_pattern([root, REPO_ROOT] + self.generated), lanes, guard=True)
        # A batch kept as split was judged by the guard's code, so a changed guard judges it again.
        self.batch_salt = hashlib.sha256(f'{CACHE_FORMAT}\nbatch\n'.encode() + '\n'.join(
            self.batch_queries + BATCH_WARNINGS).encode() + open(unit_batches.__file__, 'rb').read()).hexdigest()
        self.words = unit_batches.Words()
        self.macros = unit_batches.Macros()
        self.batches = {'parsed': 0, 'split': 0}

    def ours(self, path):
        return relative(path, self.root, self.generated) is not None

    def views_needed(self, unit, own):
        """Whether the two preprocessors must compare the unit: it reads a file of ours that could
        read differently to them and is not allowed to (all of them, where the reads are unknown)."""
        if not own or unit.depends is None:
            return True
        for path in [unit.source] + unit.depends:
            rel = relative(path, self.root, self.generated)
            if rel is not None and not is_allowed(rel, 'compiler', self.allowed) and may_differ(path):
                return True
        return False

    def read(self, source, unit, borrowed, wait=True):
        """(what the unit gave, how: 'kept', 'same code' or 'read'), or None when another check is
        reading the unit and `wait` is false."""
        root, build_dir = self.root, self.build_dir
        flags = clang_flags(unit.arguments, borrowed, root, source, build_dir)
        own = not borrowed and unit.source == source
        problems = unread_flags(source, unit, borrowed, flags)
        if problems:
            return {'errors': problems}, 'read'
        key = unit_key(unit, self.salt, self.hashes, flags) if own else None
        with reading(self.locks, key, wait) as held:
            if not held:
                return None
            kept = self.cache.get(key)
            how = 'kept'
            if kept is None:
                # The second key reads our files as code text, their comments blanked (the system
                # headers as they are), so a comment edit of a header finds what was kept without
                # any clang at all. Where the build recorded no dependencies, the unit's
                # preprocessed text is the second key instead: the one the compiler rule reads, so
                # clang preprocesses the unit once.
                clang_view = None
                if own and unit.depends is not None:
                    code_key = unit_key(unit, self.salt, self.hashes, flags, code_of=self.ours)
                else:
                    clang_view = preprocessed(['clang++'] + flags, source, unit.directory)
                    code_key = None if clang_view is None else hashlib.sha256(
                        self.salt.encode() + b'\0'.join(f.encode() for f in flags) + clang_view.encode()).hexdigest()
                kept = self.cache.get(code_key)
                how = 'same code'
                if kept is None:
                    kept = run_query(source, flags, unit.directory, self.queries)
                    for batch_only in BATCH_ONLY:
                        del kept[batch_only]
                    kept['compiler'], kept['unplaced'], kept['compared'] = [], [], False
                    how = 'read'
                if not kept['errors'] and not kept['compared'] and self.views_needed(unit, own):
                    kept['compiler'], kept['unplaced'] = unit_differences(
                        [unit.arguments[0]] + gcc_flags(unit.arguments, borrowed, root, source, build_dir),
                        ['clang++'] + flags, source, unit.directory, self.ours, clang_view)
                    kept['compared'] = True
                if not kept['errors']:
                    self.cache.put(code_key, kept)
            elif not kept['compared'] and self.views_needed(unit, own):
                # The allowed list no longer allows what the unit reads its compiler differences:
                # only the preprocessors run.
                kept['compiler'], kept['unplaced'] = unit_differences(
                    [unit.arguments[0]] + gcc_flags(unit.arguments, borrowed, root, source, build_dir),
                    ['clang++'] + flags, source, unit.directory, self.ours)
                kept['compared'] = True
            if not kept['errors']:
                self.cache.put(key, kept)
        return kept, how

    def plan(self):
        """[[index of chosen]]: the work, in batches of units that share their flags (unit_batches);
        a unit without a key (its reads unknown, a fixture's borrowed flags), with a flag the check
        cannot read, or whose text leaks past its end is read alone."""
        size = unit_batches.batch_size()
        if size == 1:
            return [[i] for i in range(len(self.chosen))]
        self.scan_reads()
        members, alone = [], []
        for i, (source, unit, borrowed) in enumerate(self.chosen):
            leaking = None if borrowed else unit_batches.leaks(source)
            if (borrowed or unit.source != source or unit.depends is None or unit.missing_response_files
                    or leaking == 'alone'):
                alone.append([i])
                continue
            flags = clang_flags(unit.arguments, False, self.root, source, self.build_dir)
            if any(f.startswith('@') for f in flags):
                alone.append([i])
                continue
            members.append((i, source, (unit.directory, tuple(flags)), leaking))
        # The largest first, so no worker is left with a long batch at the end.
        return sorted(unit_batches.form_batches(members, size) + alone, key=len, reverse=True)

    def scan_reads(self):
        """Gives the units the build has no record of reads for (a tree configured but not built) the
        reads their compiler's preprocessor lists, so they are batched and kept like any other. What
        a scan found is kept as ninja keeps its record, by the unit's flags and the content of the
        files it lists, and the other check waits for a scan under way rather than scanning again."""
        own = [u for source, u, borrowed in self.chosen if not borrowed and u.source == source and u.depends is None]
        if not own:
            return
        path = os.path.join(self.cache.folder, 'reads.json')
        with reading(self.locks, 'reads-scan'):
            try:
                known = json.load(open(path))
            except (OSError, ValueError):
                known = {}
            for unit in own:
                key, unit.depends = known.get(unit.source, (None, None))
                if unit.depends is not None and unit_key(unit, 'reads', self.hashes) != key:
                    unit.depends = None
            scanned = scan_dependencies(own, jobs())
            if scanned:
                print(f'{self.label}: the build records no reads for {scanned} units; their preprocessor listed them',
                      flush=True)
            for unit in own:
                if unit.depends is not None:
                    known[unit.source] = [unit_key(unit, 'reads', self.hashes), unit.depends]
            tmp = f'{path}.{os.getpid()}'
            with open(tmp, 'w') as out:
                json.dump(known, out)
            os.replace(tmp, path)
            self.hashes.save()

    def read_batch(self, batch, wait=True):
        """('done', {index: (what the unit gave, how)}) of a batch read in one parse (or found kept),
        ('split', [[index]]) where it must be read in parts, or None when another check is reading it
        and `wait` is false."""
        members = [self.chosen[i] for i in batch]
        sources = [source for source, _, _ in members]
        flags = clang_flags(members[0][1].arguments, False, self.root, sources[0], self.build_dir)
        key = hashlib.sha256('\0'.join(unit_key(u, self.batch_salt, self.hashes, flags)
                                        for _, u, _ in members).encode()).hexdigest()
        with reading(self.locks, key, wait) as held:
            if not held:
                return None
            kept, how = self.cache.get(key), 'kept'
            if kept is None:
                # As for a unit: the code text of our files is the second key, so an edit of
                # comments alone parses nothing.
                code_key = hashlib.sha256(('code\0' + '\0'.join(
                    unit_key(u, self.batch_salt, self.hashes, flags, code_of=self.ours)
                    for _, u, _ in members)).encode()).hexdigest()
                kept, how = self.cache.get(code_key), 'same code'
                if kept is None:
                    kept, how = self.parse_batch(members, flags), 'read'
                if not kept.get('transient'):
                    self.cache.put(code_key, kept)
            if not kept.get('transient'):
                self.cache.put(key, kept)
        if 'split' in kept:
            return 'split', [[batch[p] for p in part] for part in kept['split']]
        answers = {}
        for position, (i, (source, unit, _)) in enumerate(zip(batch, members)):
            # What the batch gave is joined by both checks with every unit's, so the first member
            # carries it and the others add only their own compiler views.
            given = kept if position == 0 else dict(EMPTY_READ)
            given = dict(given, **dict(zip(('compiler', 'unplaced'), self.views(source, unit, flags))))
            answers[i] = given, how
        return 'done', answers

    def parse_batch(self, members, flags):
        """What one parse of the members gave, or {'split': [[position]]} of the parts to read them
        in, where clang could not parse them together or one found what it would not alone."""
        sources = [source for source, _, _ in members]
        reads = [(s, u.depends) for s, u, _ in members]
        path = unit_batches.synthetic_unit(sources, unit_batches.macro_sentinels(reads, self.ours, self.words,
                                                                                 self.macros))
        try:
            kept = run_query(path, flags + BATCH_WARNINGS, members[0][1].directory, self.batch_queries)
        finally:
            os.unlink(path)
        positions = list(range(len(members)))
        with self.progress:
            self.batches['parsed'] += 1
        if kept['stalled']:
            # Which member waits is unknown: each is read alone, and only that one waits again.
            return {'split': [[p] for p in positions], 'transient': True}
        named = {}
        if not kept['errors']:
            named = unit_batches.clashes(reads, [tuple(r) for r in kept['refs']], {tuple(f) for f in kept['fresh']},
                                         self.ours, self.words, [tuple(d) for d in kept['directives']],
                                         kept['sentinels'], compilers_own)
        if kept['errors'] or named:
            why = (list(named.values()) or kept['errors'])[0]
            print(f'{self.label}: {len(members)} units read together are read in parts ({why[:300]})', flush=True)
            with self.progress:
                self.batches['split'] += 1
            return {'split': unit_batches.split(positions, sources, kept['errors'], named)}
        for batch_only in BATCH_ONLY:
            del kept[batch_only]
        kept['found'] = unit_batches.seen_alone(kept['found'], [(s, u.depends) for s, u, _ in members])
        return kept

    def views(self, source, unit, flags):
        """(compiler differences, unplaced line directives) of a unit read in a batch: its own, kept
        under its own key, since the preprocessors run over each unit alone."""
        if not self.views_needed(unit, True):
            return [], []
        key = hashlib.sha256(('views\0' + unit_key(unit, self.salt, self.hashes, flags)).encode()).hexdigest()
        kept = self.cache.get(key)
        if kept is None:
            kept = unit_differences([unit.arguments[0]] + gcc_flags(unit.arguments, False, self.root, source,
                                                                    self.build_dir),
                                    ['clang++'] + flags, source, unit.directory, self.ours)
            self.cache.put(key, kept)
        return kept

    def read_all(self):
        """[(source, what it gave)] of every chosen unit, in order, saying how far it has got meanwhile.
        A unit another check is reading is put back at the end of the queue once, so the two
        checks run side by side read different units, and then find each other's."""
        stop = threading.Event()
        results = [None] * len(self.chosen)
        queue = collections.deque((batch, False) for batch in self.plan())
        taking = threading.Lock()

        def work():
            while True:
                with taking:
                    if not queue:
                        return
                    batch, deferred = queue.popleft()
                if len(batch) > 1:
                    try:
                        outcome = self.read_batch(batch, wait=deferred)
                    except Exception:  # each unit read alone says what failed, as its own
                        outcome = 'split', [[i] for i in batch]
                else:
                    outcome = 'done', {batch[0]: self.read_unit(batch[0], deferred)}
                with taking:
                    if outcome is None or outcome[1] is None:
                        queue.append((batch, True))
                    elif outcome[0] == 'split':
                        queue.extendleft((part, False) for part in reversed(outcome[1]))
                    else:
                        for i, answer in outcome[1].items():
                            if answer is None:
                                queue.append(([i], True))
                                continue
                            results[i] = answer[0]
                            self.counts[answer[1]] += 1
                            self.done += 1

        def report():
            while not stop.wait(PROGRESS_SECONDS):
                with taking:
                    done, read = self.done, self.counts['read']
                print(f'{self.label}: {done} of {len(self.chosen)} units done ({read} read by clang), '
                      f'{time.monotonic() - self.started:.0f} s, {cpu_seconds():.0f} CPU-s so far', flush=True)
        reporter = threading.Thread(target=report, daemon=True)
        reporter.start()
        workers = [threading.Thread(target=work) for _ in range(jobs())]
        try:
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
        finally:
            stop.set()
        return list(zip([c[0] for c in self.chosen], results))

    def read_unit(self, i, wait):
        """What one unit read alone gave and how, or None when another check is reading it and
        `wait` is false."""
        try:
            return self.read(*self.chosen[i], wait=wait)
        except Exception as failure:  # said as the unit's, never a traceback that hides the rest
            return {'errors': [f'{self.chosen[i][0]}:1:1: error: the check failed reading this unit: '
                               f'{failure!r}']}, 'read'

    def finish(self, mark_seen):
        self.hashes.save()
        if not self.seen_before and mark_seen:
            os.makedirs(os.path.dirname(self.matchers_file), exist_ok=True)
            open(self.matchers_file, 'w').close()
        print(f'{self.label}: {len(self.chosen)} units ({self.counts["kept"]} unchanged, {self.counts["same code"]} '
              f'with the same code text, {self.counts["read"]} read by clang; {self.batches["parsed"]} '
              f'parses of units together, {self.batches["split"]} of them read again in parts) on {jobs()} jobs in '
              f'{time.monotonic() - self.started:.1f} s, {cpu_seconds():.0f} CPU-s in clang and the preprocessors')


# What a batch's parse gives besides what a unit keeps: what the batch is judged by.
BATCH_ONLY = ('refs', 'fresh', 'directives', 'sentinels', 'stalled')
# What a member of a batch other than the first gives: the batch's findings are the first's.
EMPTY_READ = {'found': [], 'blocks': [], 'calls': [], 'guarded': [], 'parks': [], 'thread_safety': [],
              'unchecked': [], 'errors': [], 'compiler': [], 'unplaced': [], 'compared': True}


def cpu_seconds():
    """CPU-seconds this process's finished children (clang, the preprocessors) used."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


@contextlib.contextmanager
def reading(folder, key, wait=True):
    """Held while a unit is read under `key`: another check reading the same unit waits here and
    then finds what the first kept, instead of parsing it again. Answers whether it is held (not
    when another holds it and `wait` is false)."""
    if key is None:
        yield True
        return
    with open(os.path.join(folder, key), 'a') as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            yield False
            return
        try:
            yield True
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def unread_flags(source, unit, borrowed, flags):
    """clang-style error lines for what of the unit's command the check cannot read: a response file
    that is gone. A fixture's at its `// borrowed flags:` line, a unit's at its source's first."""
    missing = [a[1:] for a in flags if a.startswith('@')] + (unit.missing_response_files if not borrowed else [])
    if not missing:
        return []
    line = 1
    if borrowed:
        for number, text in enumerate(open(source, errors='replace'), 1):
            if BORROWED_FLAGS.match(text):
                line = number
                break
    return [f'{source}:{line}:1: error: response file {m} of the unit\'s command could not be read, so neither '
            'can the unit' for m in missing]


def main():
    started = time.monotonic()
    args = sys.argv[1:]
    expect = flag(args, '--expect')
    prove = flag(args, '--prove')
    estimate = flag(args, '--estimate')
    if not SYSTEM_CALLS:
        sys.exit('clang++ gave no system call numbers for <sys/syscall.h>: the check reads code with clang (clang, clang-tools)')
    generated = option(args, '--generated')
    cache_dir = option(args, '--cache')
    marked_too = []
    while '--marked' in args:
        marked_too.append(os.path.realpath(option(args, '--marked')))
    database, root, allowed_file = args[0], os.path.realpath(args[1]), args[2]
    allowed, api, lanes = load_allowed(allowed_file)

    reader = UnitReader(database, root, generated, args[3:], allowed_file, cache_dir, 'fiber_rules')
    generated, build_dir, chosen = reader.generated, reader.build_dir, reader.chosen
    if not reader.seen_before:
        print(first_run_estimate(len(chosen), sum(1 for s, u, b in chosen if not b and u.depends is None)), flush=True)
    if estimate:
        return 0

    faults, unreadable, unplaced = {}, {}, {}
    resting_on = {}  # a report: the BLOCKING entries that gave it
    blocks, calls, guarded, parks = set(), set(), set(), set()
    for source, kept in reader.read_all():
        if kept['errors']:
            # What clang matched in a unit it could not read whole vouches for nothing: the
            # unit is reported as unread instead.
            unreadable[source] = kept['errors']
            continue
        blocks.update((tuple(keys), *rest) for keys, *rest in kept['blocks'])
        calls.update((tuple(keys), tuple(callees), *rest) for keys, callees, *rest in kept['calls'])
        guarded.update((path, line, tuple(callees)) for path, line, callees in kept['guarded'])
        parks.update((tuple(keys), *rest) for keys, *rest in kept['parks'])
        # Code only one of the compilers sees: GCC builds the server, clang reads it here.
        for path, line in kept['compiler']:
            rel = relative(path, root, generated)
            if rel is not None and not is_allowed(rel, 'compiler', allowed):
                faults[(rel, line, 'compiler')] = None
        for path, line, name in kept['unplaced']:
            rel = relative(path, root, generated)
            if rel is not None:
                unplaced[(rel, line, 'unreadable')] = name
        for path, line, rule, at, entries in kept['found']:
            rel = relative(path, root, generated)
            if rel is None or is_allowed(rel, rule, allowed):
                continue
            if at is not None:
                at_rel = relative(at[0], root, generated)
                # A wrapper's use counts only when what it wraps is allowed where it sits;
                # otherwise that place is reported itself.
                if at_rel is None or not is_allowed(at_rel, rule, allowed) or is_api(at_rel, api):
                    continue
                faults.setdefault((rel, line, rule), f'through {at_rel}:{at[1]}, allowed there only for its own use')
            else:
                faults[(rel, line, rule)] = None
            resting_on.setdefault((rel, line, rule), set()).update(entries)
    for (rel, line, rule), (at_rel, at_line, entry) in wrapped_uses(blocks, calls, root, generated, allowed,
                                                                    api).items():
        if (rel, line, rule) not in faults:
            faults[(rel, line, rule)] = f'through {at_rel}:{at_line}, allowed there only for its own use'
            resting_on.setdefault((rel, line, rule), set()).add(entry)
    # A symbolic link below ROOT to a file outside it: clang reads the file by the link's name, the
    # check knows it by its own, which is none of ours, so it is refused rather than passed over.
    refused = {}
    for folder, _, files in os.walk(root):
        for name in files:
            link = os.path.join(folder, name)
            if os.path.islink(link) and relative_to(real(link), [root] + generated) is None:
                refused[(os.path.relpath(link, root), 1, 'unreadable')] = real(link)
    static_local = next(i for i, (rule, what, m) in enumerate(BLOCKING) if what == 'decl' and 'isStaticLocal' in m)
    for rel, line in guarded_waits(guarded, parks, calls, root, generated):
        if not is_allowed(rel, 'wait', allowed) and (rel, line, 'wait') not in faults:
            faults[(rel, line, 'wait')] = 'its initializer waits for the runtime, through the functions it calls'
            resting_on.setdefault((rel, line, 'wait'), set()).add(static_local)
    reader.finish(len(unreadable) < len(chosen))
    shown = os.path.relpath(root, REPO_ROOT)
    if expect:
        # An unread unit is a report like any other, at its first error in the checked tree.
        for source, lines in unreadable.items():
            faults[unread_at(source, lines, root, generated)] = None
        # What clang said of a unit no mark expects unread, so that a failure says why.
        expected_unread = {real(path) for path, _, found in marked_lines([root] + generated[:-1] + marked_too, EXPECT)
                           if 'unreadable' in found.group(1)}
        for source, lines in sorted(unreadable.items()):
            if real(source) not in expected_unread:
                print(f'{source}: clang could not read this unit:\n  ' + '\n  '.join(lines[:10]))
        faults.update(dict.fromkeys(refused))
        faults.update(dict.fromkeys(unplaced))
        # The folders of the build's tree a checked source reads besides (an include folder the
        # build writes headers into) hold marked lines too.
        written = {f[2:] for s, u, b in chosen if b for f in clang_flags(u.arguments, b, root, s, build_dir)
                   if f.startswith('-I' + build_dir + os.sep)}
        return compare_expected([root] + generated[:-1] + sorted(written) + marked_too, root, generated, faults,
                                resting_on if prove else None)
    for source, lines in sorted(unreadable.items()):
        print(f'{os.path.relpath(source, REPO_ROOT)}: clang could not read this unit, so the check cannot vouch for it:')
        print('  ' + '\n  '.join(lines[:10]))
    if unreadable:
        print(f'\n{len(unreadable)} of {len(chosen)} units unread; the check fails until clang reads every one.')
    for (rel, _, _), target in sorted(refused.items()):
        print(f'{shown}/{rel}: a symbolic link to {target}, outside {shown}/: the check reads only files of '
              'the tree; put the file in the module that owns it')
    for (rel, line, _), name in sorted(unplaced.items()):
        print(f'{on_disk(rel, root, generated)}:{line}: [unreadable] a #line directive or line marker names {name}, '
              'which does not exist: the check cannot say what code follows it; name the file as it is, or drop it')
    for (rel, line, rule), via in sorted(faults.items()):
        print(f'{on_disk(rel, root, generated)}:{line}: [{rule}] {ADVICE[rule]}' + (f' ({via})' if via else ''))
    if faults:
        print(f'\nWhere the code cannot run on a fiber, list the place in {allowed_file} '
              'with the rule and the reason it is safe there.')
    return 1 if faults or unreadable or refused or unplaced else 0


# What a unit's first read costs (its share of clang-query's parse, which serves the thread-safety
# check too, and of the walks of the AST), in CPU-seconds, as measured over this tree's units on
# cold runs with 8 cores carrying a load of 12 to 50: 1.4 read in batches, 4.7 read alone (about
# half that on a quiet machine: a busy core does less a second).
FIRST_READ_CPU_SECONDS = 1.4
ALONE_CPU_SECONDS = 4.7
# What listing a unit's reads costs where the build recorded none (its preprocessor alone, -M).
SCAN_CPU_SECONDS = 0.3


def cores_shared(load):
    """How many cores our jobs get when `load` other tasks want them too: the kernel shares the
    cores among every runnable task, ours among them."""
    cpus = len(os.sched_getaffinity(0))
    return min(jobs(), cpus) if load + jobs() <= cpus else cpus * jobs() / (load + jobs())


def first_run_estimate(units, unrecorded=0):
    """How long reading every unit will take, on the cores left over by the load at the start;
    `unrecorded` of them have no record of their reads, which batching first lists."""
    load = os.getloadavg()[0]
    batched = unit_batches.batch_size() > 1
    cpu_seconds = units * (FIRST_READ_CPU_SECONDS if batched else ALONE_CPU_SECONDS)
    cpu_seconds += unrecorded * SCAN_CPU_SECONDS if batched else 0
    return (f'rule checks: first run, reading all {units} units with clang once for fiber_rules and thread_safety: '
            f'about {cpu_seconds / 60:.0f} CPU-minutes, '
            f'so about {cpu_seconds / max(cores_shared(load), 1.0) / 60:.0f} minutes on {jobs()} jobs at the current '
            f'load ({load:.0f} on {len(os.sched_getaffinity(0))} cores); later runs read only the units whose files '
            'changed')


def wrapped_uses(blocks, calls, root, generated, allowed, api):
    """{(file, line, rule): (file, line, entry) of the blocking thing} for every place that calls a
    function reaching, through any chain of calls, overrides, or functions and pointers handed out,
    a blocking thing allowed only in its own place, where the calling place is not allowed it.

    A blocking thing counts only where the list allows it and does not name its place fiber-safe
    API (elsewhere it is reported itself, or may be used anywhere); a function carries it to its
    callers only through calls its own place is allowed (a call from a place not allowed is reported
    there, and its callers' are not reported again)."""
    reaches = {}  # a function's key: {(rule, file, line, entry)}
    for keys, rule, path, line, entry in blocks:
        rel = relative(path, root, generated)
        if rel is not None and is_allowed(rel, rule, allowed) and not is_api(rel, api):
            for key in keys:
                reaches.setdefault(key, set()).add((rule, rel, line, entry))
    callers = {}  # a callee's key: [(caller keys, file of the call)]
    for keys, callees, path, line, how in calls:
        rel = relative(path, root, generated)
        for callee in callees:
            callers.setdefault(callee, []).append((keys, rel))
    pending = list(reaches)
    while pending:
        callee = pending.pop()
        found = reaches.get(callee, set())
        for keys, rel in callers.get(callee, ()):
            if rel is None or is_api(rel, api):
                continue
            carried = {fact for fact in found if is_allowed(rel, fact[0], allowed)}
            for key in keys:
                known = reaches.setdefault(key, set())
                if not carried <= known:
                    known |= carried
                    pending.append(key)
    uses = {}
    for keys, callees, path, line, how in calls:
        rel = relative(path, root, generated)
        if how != 'call' or rel is None:
            continue
        for callee in callees:
            for rule, at_rel, at_line, entry in sorted(reaches.get(callee, ())):
                if not is_allowed(rel, rule, allowed):
                    uses.setdefault((rel, line, rule), (at_rel, at_line, entry))
    return uses


def guarded_waits(guarded, parks, calls, root, generated):
    """[(file, line)] of every function-local static whose initializer calls a function of ours that
    reaches, through any chain of calls, one that parks its fiber (runs work on a lane, sleeps, waits
    for a future or a condition of the runtime). Whoever else reaches the static meanwhile waits on
    its guard with the carrier held, wherever the parking code sits."""
    callers = {}
    for keys, callees, *_ in calls:
        for callee in callees:
            callers.setdefault(callee, set()).update(keys)
    parked = {key for keys, *_ in parks for key in keys}
    pending = list(parked)
    while pending:
        for caller in callers.get(pending.pop(), ()):
            if caller not in parked:
                parked.add(caller)
                pending.append(caller)
    found = set()
    for path, line, callees in guarded:
        rel = relative(path, root, generated)
        if rel is not None and any(c in parked for c in callees):
            found.add((rel, line))
    return sorted(found)


def unread_at(source, lines, root, generated):
    """(file, line, "unreadable") of the first error clang gave in the checked tree, else the unit's first line."""
    for line in lines:
        found = ERROR_AT.match(line)
        if found:
            rel = relative(real(found.group(1)), root, generated)
            if rel is not None:
                return rel, int(found.group(2)), 'unreadable'
    return relative(source, root, generated) or source, 1, 'unreadable'


def on_disk(rel, root, generated):
    """The file a report names, as it lies on disk (a generated one in the build's tree), from the checkout."""
    for base in [root] + generated:
        if os.path.lexists(os.path.join(base, rel)):
            return os.path.relpath(os.path.join(base, rel), REPO_ROOT)
    return os.path.join(os.path.relpath(root, REPO_ROOT), rel)


# The server's sources: the tree the fixtures borrow from, not theirs to answer for.
SOURCES = os.path.join(REPO_ROOT, 'src')


def relative(path, root, generated):
    """The path as the allowed list names it (generated files by their place below the folder the
    build generates sources in, or else below the build's tree), or None for code that is not ours.
    A file of the checkout outside the checked tree (a folder beside src/ that a unit includes) is
    ours too, named from the tree (`../extra/helper.hpp`); the server's sources are not the
    fixtures' when a tree of fixtures is checked."""
    found = relative_to(path, [root] + generated)
    if found is None and path.startswith(REPO_ROOT + os.sep) and not path.startswith(SOURCES + os.sep):
        return os.path.relpath(path, root)
    return found


EXPECT = re.compile(r'//\s*expect:\s*([a-z_, ]+)$')


def compare_expected(folders, root, generated, faults, resting_on):
    """Every `// expect: RULE` line of the files below the folders reported, and nothing else. Given
    resting_on, also that every BLOCKING entry is needed: some marked report rests on it alone, so
    the fixtures fail when it is taken out."""
    wanted = set()
    for path, number, found in marked_lines(folders, EXPECT):
        for rule in found.group(1).replace(' ', '').split(','):
            # Code is reported by the file it really sits in; a refused link by its own name.
            place = path if rule == 'unreadable' else real(path)
            wanted.add((relative(place, root, generated), number, rule))
    reported = set(faults)
    missed, extra = wanted - reported, reported - wanted
    for rel, line, rule in sorted(missed):
        print(f'not reported: {rel}:{line}: [{rule}]')
    for rel, line, rule in sorted(extra):
        print(f'reported without an expect mark: {rel}:{line}: [{rule}]')
    if not wanted:
        print('no `// expect:` marks found')
        return 1
    unproven = []
    if resting_on is not None:
        alone = {min(resting_on[w]) for w in wanted & reported if len(resting_on.get(w, ())) == 1}
        unproven = [i for i in range(len(BLOCKING)) if i not in alone]
        for i in unproven:
            rule, _, matcher = BLOCKING[i]
            print(f'no marked report rests on entry {i} alone, so the fixtures would pass without it: '
                  f'[{rule}] {matcher[:120]}')
    if not missed and not extra and not unproven:
        print(f'every one of the {len(wanted)} marked reports was given, and nothing else'
              + (f'; each of the {len(BLOCKING)} entries of what blocks gives one of them alone'
                 if resting_on is not None else ''))
    return 1 if missed or extra or unproven else 0


if __name__ == '__main__':
    sys.exit(main())
