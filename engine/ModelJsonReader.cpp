#include "engine/ModelJsonReader.h"

#include "engine/DSP.h"
#include "engine/MemoryBudget.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#ifdef _WIN32
#include <fstream>
#include <ios>
#include <system_error>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nam
{

namespace
{
// Raises the library's own parse error for an empty input.
[[noreturn]] void throw_empty_input_error()
{
    std::istringstream empty;
    json unused;
    empty >> unused;
    throw std::logic_error ("empty input parsed"); // not reached
}

[[noreturn]] void throw_too_many_weights()
{
    throw std::runtime_error ("Model file holds more weights than the limit of " + std::to_string (memory::budget_floats)
                              + " floats (" + std::to_string ((memory::budget_floats * 4) >> 20) + " MiB)");
}

[[noreturn]] void throw_too_much_text()
{
    throw std::runtime_error ("Model file holds more JSON text outside its weights than the limit of "
                              + std::to_string (ModelJsonReader::max_text_bytes) + " bytes ("
                              + std::to_string (ModelJsonReader::max_text_bytes >> 20) + " MiB)");
}

// Packed weights are a binary value with one of these subtypes: all elements
// were numbers or booleans, or the first one that was not had the JSON type
// (the library's value_t) added to bad_element_base.
constexpr std::uint64_t all_numbers = 0x5a4c4b57; // "ZLKW"
constexpr std::uint64_t bad_element_base = all_numbers + 1;
constexpr std::uint64_t bad_element_end = bad_element_base + 256;

#ifndef _WIN32
// A regular file opened for reading. Opening does not wait for a FIFO's writer
// (O_NONBLOCK), and the type is checked on the descriptor that is then read,
// so the path cannot be swapped for something else in between.
class FileSource
{
public:
    explicit FileSource (const std::filesystem::path& path)
    {
        // Refusing by the path first spares opening a device at all.
        struct stat info;
        if (::stat (path.c_str(), &info) != 0 || ! S_ISREG (info.st_mode))
            throw_empty_input_error();
        fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw_empty_input_error();
        const int flags = ::fcntl (fd, F_GETFL);
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || flags < 0
            || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        {
            ::close (fd);
            throw_empty_input_error();
        }
    }

    ~FileSource() { ::close (fd); }
    FileSource (const FileSource&) = delete;
    FileSource& operator= (const FileSource&) = delete;

    // Bytes read into buffer, 0 at the end of the file. A read error counts as
    // no input at all, as an unreadable file does.
    size_t read (char* buffer, size_t size)
    {
        for (;;)
        {
            const ssize_t n = ::read (fd, buffer, size);
            if (n >= 0)
                return static_cast<size_t> (n);
            if (errno != EINTR)
                throw_empty_input_error();
        }
    }

private:
    int fd = -1;
};
#else
class FileSource
{
public:
    explicit FileSource (const std::filesystem::path& path)
    {
        std::error_code error;
        if (! std::filesystem::is_regular_file (path, error))
            throw_empty_input_error();
        in.open (path);
        if (! in.is_open())
            throw_empty_input_error();
    }

    size_t read (char* buffer, size_t size)
    {
        try
        {
            in.read (buffer, static_cast<std::streamsize> (size));
        }
        catch (const std::ios_base::failure&)
        {
            throw_empty_input_error();
        }
        if (in.bad())
            throw_empty_input_error();
        return static_cast<size_t> (in.gcount());
    }

private:
    std::ifstream in;
};
#endif

// The file's bytes through a buffer, counted. Reading stops with the text bound's
// error once the count passes limit (checked when the buffer is refilled, so a
// single token cannot hold much more than the bound either).
class Input
{
public:
    explicit Input (FileSource& s) : source (s), buffer (new char[buffer_size]), next (buffer.get()), end (buffer.get()) {}

    std::char_traits<char>::int_type get()
    {
        if (next == end && ! refill())
            return std::char_traits<char>::eof();
        return std::char_traits<char>::to_int_type (*next++);
    }

    int64_t position() const { return consumed + (next - buffer.get()); }

    int64_t limit = 0;

private:
    bool refill()
    {
        consumed += end - buffer.get();
        next = end = buffer.get();
        if (consumed > limit)
            throw_too_much_text();
        if (at_end)
            return false;
        const size_t n = source.read (buffer.get(), buffer_size);
        at_end = n == 0;
        end = buffer.get() + n;
        return n > 0;
    }

    static constexpr size_t buffer_size = size_t { 1 } << 16;

    FileSource& source;
    std::unique_ptr<char[]> buffer;
    char* next;
    char* end;
    int64_t consumed = 0;
    bool at_end = false;
};

// What the library's lexer reads from: a movable handle on the Input.
struct InputAdapter
{
    using char_type = char;
    std::char_traits<char>::int_type get_character() { return input->get(); }
    Input* input;
};

// The library's DOM builder behind the reader's bounds: values nested no deeper
// than max_depth, weights arrays packed as they stream in, and the text outside
// them bounded.
class Handler
{
public:
    Handler (json& result, Input& in) : builder (result, true), input (in) { input.limit = ModelJsonReader::max_text_bytes; }

    bool null() { return in_weights() ? element (json::value_t::null) : document() && builder.null(); }
    bool boolean (bool v) { return in_weights() ? weight (v ? 1.0f : 0.0f) : document() && builder.boolean (v); }
    bool number_integer (json::number_integer_t v)
    {
        return in_weights() ? weight (static_cast<float> (v)) : document() && builder.number_integer (v);
    }
    bool number_unsigned (json::number_unsigned_t v)
    {
        return in_weights() ? weight (static_cast<float> (v)) : document() && builder.number_unsigned (v);
    }
    bool number_float (json::number_float_t v, const json::string_t& s)
    {
        return in_weights() ? weight (static_cast<float> (v)) : document() && builder.number_float (v, s);
    }
    bool string (json::string_t& v) { return in_weights() ? element (json::value_t::string) : document() && builder.string (v); }
    bool binary (json::binary_t& v) { return builder.binary (v); }

    bool start_object (std::size_t n)
    {
        enter();
        return in_weights() ? element (json::value_t::object) : document() && builder.start_object (n);
    }
    bool key (json::string_t& v)
    {
        if (in_weights())
            return element();
        document();
        weights_key = v == "weights";
        return builder.key (v);
    }
    bool end_object()
    {
        --depth;
        return in_weights() ? element() : document() && builder.end_object();
    }
    bool start_array (std::size_t n)
    {
        enter();
        if (in_weights())
            return element (json::value_t::array);
        const bool pack = weights_key;
        document();
        if (pack)
        {
            begin_weights();
            return true;
        }
        return builder.start_array (n);
    }
    bool end_array()
    {
        --depth;
        if (! in_weights())
            return document() && builder.end_array();
        if (depth >= weights_depth)
            return element();
        return end_weights();
    }

    template <class Exception>
    bool parse_error (std::size_t position, const std::string& token, const Exception& e)
    {
        return builder.parse_error (position, token, e);
    }

private:
    bool in_weights() const { return weights_depth > 0; }

    // A large file takes a while to read: a cancelled load stops within a few
    // thousand values.
    void poll()
    {
        if ((++values & 4095) == 0)
            throw_if_cancelled();
    }

    void enter()
    {
        if (++depth > ModelJsonReader::max_depth)
            throw std::runtime_error ("Model file nests JSON values deeper than "
                                      + std::to_string (ModelJsonReader::max_depth) + " levels");
    }

    // An event outside the weights arrays: its text counts toward the bound.
    bool document()
    {
        poll();
        weights_key = false;
        if (input.position() > input.limit)
            throw_too_much_text();
        return true;
    }

    void begin_weights()
    {
        weights_depth = depth;
        weights_start = input.position();
        bytes.clear();
        bad = false;
        subtype = all_numbers;
        element();
    }

    bool end_weights()
    {
        weights_depth = 0;
        weights_bytes += input.position() - weights_start;
        input.limit = weights_bytes + ModelJsonReader::max_text_bytes;
        document();
        json::binary_t packed (std::move (bytes), subtype);
        bytes = {};
        return builder.binary (packed);
    }

    // Any event inside a weights array: no single value there may hold more text
    // than the bound (a huge string would otherwise sit in the lexer whole).
    bool element()
    {
        poll();
        if (input.position() > input.limit)
            throw_too_much_text();
        input.limit = input.position() + ModelJsonReader::max_text_bytes;
        return true;
    }

    // A value that is neither a number nor a boolean: the first one directly in
    // the array is remembered, and nothing after it is stored.
    bool element (json::value_t type)
    {
        const bool container = type == json::value_t::object || type == json::value_t::array;
        if (! bad && depth == weights_depth + (container ? 1 : 0))
        {
            bad = true;
            subtype = bad_element_base + static_cast<std::uint8_t> (type);
            bytes = {};
        }
        return element();
    }

    bool weight (float w)
    {
        element();
        if (bad || depth != weights_depth)
            return true;
        if (weights_read == memory::budget_floats)
            throw_too_many_weights();
        ++weights_read;
        if (bytes.size() == bytes.capacity())
        {
            // Grow as a vector would, but never past what the budget allows.
            const size_t most = static_cast<size_t> (memory::budget_floats) * sizeof (float);
            bytes.reserve (std::min (most, std::max<size_t> (4096, 2 * bytes.capacity())));
        }
        const size_t n = bytes.size();
        bytes.resize (n + sizeof (float));
        std::memcpy (bytes.data() + n, &w, sizeof (float));
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> builder;
    Input& input;
    int depth = 0;
    unsigned values = 0;
    bool weights_key = false; // the key just read is "weights"

    // The weights array being packed: the depth it opened at (0 when none is
    // open), where its text began, and its floats so far.
    int weights_depth = 0;
    int64_t weights_start = 0;
    std::vector<std::uint8_t> bytes;
    bool bad = false;
    std::uint64_t subtype = all_numbers;

    int64_t weights_read = 0;  // in the whole file
    int64_t weights_bytes = 0; // text of the closed weights arrays
};
} // namespace

json ModelJsonReader::read_file (const std::filesystem::path& path)
{
    FileSource source (path);
    Input input (source);
    json result;
    Handler handler (result, input);
    nlohmann::detail::parser<json, InputAdapter> parser (InputAdapter { &input }, nullptr, true, false);
    parser.sax_parse (&handler, false);
    return result;
}

std::optional<std::vector<float>> ModelJsonReader::packed_weights (const json& weights)
{
    if (! weights.is_binary())
        return std::nullopt;
    const auto& packed = weights.get_binary();
    if (! packed.has_subtype())
        return std::nullopt;
    const std::uint64_t subtype = packed.subtype();
    if (subtype == all_numbers)
    {
        std::vector<float> floats (packed.size() / sizeof (float));
        if (! floats.empty())
            std::memcpy (floats.data(), packed.data(), floats.size() * sizeof (float));
        return floats;
    }
    if (subtype >= bad_element_base && subtype < bad_element_end)
    {
        // The library's own error for converting a value of that type.
        (void) json (static_cast<json::value_t> (subtype - bad_element_base)).get<float>();
    }
    return std::nullopt;
}

} // namespace nam
