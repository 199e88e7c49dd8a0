#pragma once

// A file system that stops answering, as a network share does when its server
// goes away: a FUSE file system with one regular file "amp.nam". One kind of
// request for that file (the look-up of its name, so that even asking whether
// it exists blocks, or a read of its bytes) is held unanswered until the test
// releases it. From then on every request is answered, a read with the file's
// bytes.
//
// It speaks the kernel's FUSE protocol through /dev/fuse and mounts with
// mount(2), so it needs no library, but it needs root, /dev/fuse and a mount
// the process is allowed to make; where one is missing, unavailableReason()
// says which and the tests skip. Linux only.
//
// The server is a child process, not a thread: a thread that waits for a
// request the server has already read cannot die until it is answered, so a
// test process that crashed while a request was held, with its own server
// thread gone, could never end. The child outlives the test process: it
// releases its held requests by itself after a while (so that code which waits
// for the file makes the test fail instead of hanging it), and once the test
// process has closed its end of their pipe (destroyed this object, or ended) it
// answers what is left, detaches the mount, removes its folder and ends. The
// child allocates nothing: after a fork of a threaded process only such code
// is safe.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelk_test
{

class HungFileSystem
{
public:
    enum class BlockAt
    {
        lookup, // the look-up of the file's name: stat and open block
        read    // a read of the file's bytes: stat and open answer, read blocks
    };

    /** Mounts the file system on a fresh folder, with "amp.nam" holding contents,
        and starts its server. */
    HungFileSystem (BlockAt where, std::string fileContents,
                    std::chrono::milliseconds releaseAfter = std::chrono::seconds (20))
        : blockAt (where), contents (std::move (fileContents))
    {
        if (::geteuid() != 0)
        {
            unavailable = "mounting a FUSE file system needs root";
            return;
        }

        const int device = ::open ("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0)
        {
            unavailable = "no FUSE device: /dev/fuse: " + std::string (std::strerror (errno));
            return;
        }

        std::string folder = (std::filesystem::temp_directory_path() / "zelk-hung-XXXXXX").string();
        if (::mkdtemp (folder.data()) == nullptr)
        {
            unavailable = "no folder to mount on: " + std::string (std::strerror (errno));
            ::close (device);
            return;
        }
        mountPoint = folder;

        const std::string options = "fd=" + std::to_string (device) + ",rootmode=40000,user_id="
                                    + std::to_string (::geteuid()) + ",group_id=" + std::to_string (::getegid());
        int toServer[2] = { -1, -1 }, fromServer[2] = { -1, -1 };
        if (::mount ("zelk-hung", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            unavailable = "mounting a FUSE file system was refused: " + std::string (std::strerror (errno));
        else if (::pipe2 (toServer, O_CLOEXEC) != 0 || ::pipe2 (fromServer, O_CLOEXEC) != 0)
            unavailable = "no pipe: " + std::string (std::strerror (errno));
        else
        {
            std::fflush (nullptr); // or the server would write out what is buffered once more
            server = ::fork();
            if (server == 0)
            {
                ::close (toServer[1]);
                ::close (fromServer[0]);
                serve (device, toServer[0], fromServer[1], releaseAfter);
            }
            if (server < 0)
                unavailable = "no server process: " + std::string (std::strerror (errno));
        }

        // The server keeps the device, and one end of each pipe.
        ::close (device);
        for (const int fd : { toServer[0], fromServer[1] })
            if (fd >= 0)
                ::close (fd);
        control = toServer[1];
        heldSignal = fromServer[0];

        if (server < 0)
        {
            ::umount2 (mountPoint.c_str(), MNT_DETACH);
            ::rmdir (mountPoint.c_str());
        }
    }

    /** Releases, and returns once the server has detached the mount and ended:
        whatever still waits for the file system is answered. */
    ~HungFileSystem()
    {
        for (const int fd : { control, heldSignal })
            if (fd >= 0)
                ::close (fd);
        if (server > 0)
            while (::waitpid (server, nullptr, 0) < 0 && errno == EINTR)
            {
            }
    }

    /** Empty when the file system is mounted and served; otherwise why not. */
    const std::string& unavailableReason() const { return unavailable; }

    /** The one file in the file system. */
    std::filesystem::path filePath() const { return std::filesystem::path (mountPoint) / fileName; }

    /** Waits until the server holds a request unanswered (or has held one);
        false when none came in time. The test's own thread. */
    bool waitUntilBlocked (std::chrono::milliseconds timeout)
    {
        pollfd signal { heldSignal, POLLIN, 0 };
        char byte = 0;
        if (! blocked && ::poll (&signal, 1, static_cast<int> (timeout.count())) == 1)
            blocked = ::read (heldSignal, &byte, 1) == 1;
        return blocked;
    }

    /** Has the held requests answered, and from then on every request. Returns
        at once; the answers follow. Any thread. */
    void release()
    {
        const char byte = 'r';
        (void) ! ::write (control, &byte, 1);
    }

    HungFileSystem (const HungFileSystem&) = delete;
    HungFileSystem& operator= (const HungFileSystem&) = delete;

private:
    static constexpr const char* fileName = "amp.nam";
    static constexpr uint64_t rootNode = FUSE_ROOT_ID;
    static constexpr uint64_t fileNode = 2;
    static constexpr uint32_t maxWrite = 4096;

    /** A request kept as it was read. Held ones are look-ups and reads, which
        are short. */
    struct Request
    {
        std::array<char, 512> bytes {};
        size_t length = 0;
    };

    /** The server process: reads the kernel's requests and answers each, unless
        it is one to hold, until the test process closes the control pipe. */
    [[noreturn]] void serve (int device, int controlIn, int heldOut, std::chrono::milliseconds releaseAfter) const
    {
        // The kernel refuses reads into a buffer that could not hold its largest
        // request, which with maxWrite is this size.
        static_assert (FUSE_MIN_READ_BUFFER >= sizeof (fuse_in_header) + sizeof (fuse_write_in) + maxWrite);
        std::array<char, FUSE_MIN_READ_BUFFER> buffer;
        std::array<Request, 32> held;
        size_t heldCount = 0;
        bool released = false;
        const auto releaseAt = std::chrono::steady_clock::now() + releaseAfter;

        const auto releaseAll = [&] {
            released = true;
            for (size_t i = 0; i < heldCount; ++i)
                answer (device, held[i].bytes.data(), held[i].length);
            heldCount = 0;
        };

        for (;;)
        {
            const auto untilRelease = std::chrono::duration_cast<std::chrono::milliseconds> (
                releaseAt - std::chrono::steady_clock::now());
            pollfd waitFor[2] = { { device, POLLIN, 0 }, { controlIn, POLLIN, 0 } };
            const int ready = ::poll (waitFor, 2, released ? -1 : static_cast<int> (std::max<int64_t> (0, untilRelease.count())));
            if (ready < 0 && errno != EINTR)
                break;
            if (ready == 0)
                releaseAll(); // the test took too long: let go of whatever waits

            if (waitFor[1].revents != 0)
            {
                char command = 0;
                if (::read (controlIn, &command, 1) != 1)
                    break; // the test process let go of the file system, or ended
                releaseAll();
            }

            if (waitFor[0].revents == 0)
                continue;

            const ssize_t length = ::read (device, buffer.data(), buffer.size());
            if (length < 0)
            {
                // ENOENT: the request was withdrawn before it was read.
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                    continue;
                break; // ENODEV: the mount is gone
            }
            if (static_cast<size_t> (length) < sizeof (fuse_in_header))
                continue;

            if (! released && heldCount < held.size() && blocks (buffer.data(), static_cast<size_t> (length))
                && static_cast<size_t> (length) <= held[heldCount].bytes.size())
            {
                std::memcpy (held[heldCount].bytes.data(), buffer.data(), static_cast<size_t> (length));
                held[heldCount++].length = static_cast<size_t> (length);
                const char byte = 'h';
                (void) ! ::write (heldOut, &byte, 1);
                continue;
            }
            answer (device, buffer.data(), static_cast<size_t> (length));
        }

        // Detached, the mount leaves the folder tree at once; closing the
        // device aborts whatever the kernel still asks.
        releaseAll();
        ::umount2 (mountPoint.c_str(), MNT_DETACH);
        ::close (device);
        ::rmdir (mountPoint.c_str());
        ::_exit (0);
    }

    bool blocks (const char* request, size_t length) const
    {
        const uint32_t opcode = headerOf (request).opcode;
        return blockAt == BlockAt::lookup ? opcode == FUSE_LOOKUP && namesFile (request, length) : opcode == FUSE_READ;
    }

    void answer (int device, const char* request, size_t length) const
    {
        const fuse_in_header header = headerOf (request);
        const char* const body = request + sizeof (fuse_in_header);
        const size_t bodyLength = length - sizeof (fuse_in_header);

        switch (header.opcode)
        {
            case FUSE_INIT:
            {
                fuse_init_in in {};
                std::memcpy (&in, body, std::min (sizeof (in), bodyLength));
                fuse_init_out out {};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<uint32_t> (in.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = in.max_readahead;
                out.max_write = maxWrite;
                return reply (device, header, 0, &out, sizeof (out));
            }

            case FUSE_LOOKUP:
            {
                if (header.nodeid != rootNode || ! namesFile (request, length))
                    return reply (device, header, ENOENT);
                fuse_entry_out out {};
                out.nodeid = fileNode;
                out.attr = attributesOf (fileNode); // cached for no time: every stat asks again
                return reply (device, header, 0, &out, sizeof (out));
            }

            case FUSE_GETATTR:
            {
                fuse_attr_out out {};
                out.attr = attributesOf (header.nodeid);
                return reply (device, header, 0, &out, sizeof (out));
            }

            case FUSE_OPEN:
            {
                if (header.nodeid != fileNode)
                    return reply (device, header, EISDIR);
                fuse_open_out out {};
                out.open_flags = FOPEN_DIRECT_IO; // every read(2) becomes a READ request
                return reply (device, header, 0, &out, sizeof (out));
            }

            case FUSE_READ:
            {
                fuse_read_in in {};
                std::memcpy (&in, body, std::min (sizeof (in), bodyLength));
                const size_t from = std::min<uint64_t> (in.offset, contents.size());
                const size_t count = std::min<size_t> (in.size, contents.size() - from);
                return reply (device, header, 0, contents.data() + from, count);
            }

            case FUSE_RELEASE:
                return reply (device, header, 0);

            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                return; // these take no answer

            default:
                return reply (device, header, ENOSYS);
        }
    }

    fuse_attr attributesOf (uint64_t node) const
    {
        fuse_attr attributes {};
        attributes.ino = node;
        attributes.uid = ::geteuid();
        attributes.gid = ::getegid();
        attributes.blksize = 4096;
        if (node == fileNode)
        {
            attributes.mode = S_IFREG | 0644;
            attributes.nlink = 1;
            attributes.size = contents.size();
            attributes.blocks = (contents.size() + 511) / 512;
        }
        else
        {
            attributes.mode = S_IFDIR | 0755;
            attributes.nlink = 2;
        }
        return attributes;
    }

    /** Answers a request: an error number, or success with a body. */
    static void reply (int device, const fuse_in_header& request, int error, const void* body = nullptr,
                       size_t size = 0)
    {
        fuse_out_header header {};
        header.len = static_cast<uint32_t> (sizeof (header) + size);
        header.error = -error;
        header.unique = request.unique;
        iovec parts[2] = { { &header, sizeof (header) }, { const_cast<void*> (body), size } };
        // Fails (ENOENT) when the request was withdrawn meanwhile; nothing to do then.
        (void) ! ::writev (device, parts, size > 0 ? 2 : 1);
    }

    static fuse_in_header headerOf (const char* request)
    {
        fuse_in_header header;
        std::memcpy (&header, request, sizeof (header));
        return header;
    }

    /** Whether a LOOKUP asks for the file: its body is the name and a zero. */
    static bool namesFile (const char* request, size_t length)
    {
        const size_t nameLength = std::strlen (fileName) + 1;
        return length - sizeof (fuse_in_header) >= nameLength
               && std::memcmp (request + sizeof (fuse_in_header), fileName, nameLength) == 0;
    }

    const BlockAt blockAt;
    const std::string contents;

    std::string unavailable;
    std::string mountPoint;
    pid_t server = -1;
    int control = -1;    // to the server: a byte releases; closed, the server ends
    int heldSignal = -1; // from the server: a byte for each request it holds
    bool blocked = false;
};

} // namespace zelk_test
