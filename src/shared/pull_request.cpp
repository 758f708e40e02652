// Encoding, reading and applying the PULL request, and splitting the path it names.
#include "shared/pull_request.h"

#include "shared/config.h"
#include "shared/data.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// A text of the request: 1..PULL_PATH_MAX bytes (0 allowed where empty_ok), no NUL.
bool text_ok(const std::string &text, bool empty_ok) {
    // The NUL ban keeps a text whole later on: store_patterns copies through c_str(), which would
    // cut a pattern at its first NUL. The size leaves out any terminator, so a text of exactly
    // 4096 bytes still passes.
    return (empty_ok || !text.empty()) && text.size() <= PULL_PATH_MAX &&
           text.find('\0') == std::string::npos;
}

void put_u32(std::vector<uint8_t> *out, uint32_t value) {
    uint8_t bytes[4];
    data_store_u32(bytes, value);
    out->insert(out->end(), bytes, bytes + sizeof bytes);
}

void put_u64(std::vector<uint8_t> *out, uint64_t value) {
    uint8_t bytes[8];
    data_store_u64(bytes, value);
    out->insert(out->end(), bytes, bytes + sizeof bytes);
}

// A u64 length, then the bytes without a terminator: "abc" takes 8 + 3 = 11 bytes. read_text reads
// this form back.
void put_text(std::vector<uint8_t> *out, const std::string &text) {
    put_u64(out, text.size());
    out->insert(out->end(), text.begin(), text.end());
}

bool list_ok(const std::vector<std::string> &list) {
    if (list.size() > PULL_LIST_MAX)
        return false;
    for (const std::string &text : list)
        if (!text_ok(text, false))
            return false;
    return true;
}

void put_list(std::vector<uint8_t> *out, const std::vector<std::string> &list) {
    // The cast loses nothing because pull_request_encode runs list_ok first, which caps the count
    // at 65536. An empty list still writes its four count bytes, since read_list expects them.
    put_u32(out, static_cast<uint32_t>(list.size()));
    for (const std::string &text : list)
        put_text(out, text);
}

// One string of the body: a u64 length within the cap, then the bytes, no NUL.
bool read_text(DataReader *r, bool empty_ok, std::string *out) {
    // Keeps the reader's position, so that a refused length, or a body too short for it, puts the
    // reader back before the length field.
    DataReader start = *r;
    uint64_t length = 0;
    const uint8_t *bytes = nullptr;
    // The length is compared as a 64-bit number before the cast to size_t, so a huge value cannot
    // shrink into an acceptable one where size_t is narrower.
    if (!data_reader_u64(r, &length) || length > PULL_PATH_MAX || (length == 0 && !empty_ok) ||
        !data_reader_bytes(r, static_cast<size_t>(length), &bytes)) {
        *r = start;
        return false;
    }
    out->assign(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    return out->find('\0') == std::string::npos;
}

// A counted list of strings. Each entry takes at least 9 bytes (its length and one
// byte), so a count the body cannot hold is refused before anything is reserved.
bool read_list(DataReader *r, std::vector<std::string> *list) {
    uint32_t count = 0;
    // With 20 bytes left, 20 / 9 = 2, so a count of 3 is refused here. Dividing the remainder
    // instead of multiplying the count leaves no product that could overflow. Passing this test
    // only bounds the reserve: longer entries can still run past the end, and read_text then
    // refuses them.
    if (!data_reader_u32(r, &count) || count > PULL_LIST_MAX || count > r->remaining / 9)
        return false;
    list->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string text;
        if (!read_text(r, false, &text))
            return false;
        list->push_back(std::move(text));
    }
    return true;
}

// The patterns of a config as strings.
std::vector<std::string> texts_of(char **texts, int count) {
    // A count of 0 gives an empty list without touching texts, so the array may be null then. The
    // entries below count must be real C strings.
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(texts[i]);
    return list;
}

// Replaces a config's pattern array by copies of list. False when memory ran out (the
// array is then left as it was).
bool store_patterns(const std::vector<std::string> &list, char ***texts, int *count) {
    // One slot more than the list needs: the array ends in a null pointer, and an empty list still
    // asks for a nonzero size, so a null result means that memory ran out.
    auto *copies = static_cast<char **>(std::calloc(list.size() + 1, sizeof(char *)));
    if (!copies)
        return false;
    for (size_t i = 0; i < list.size(); ++i) {
        copies[i] = str_dup(list[i].c_str());
        if (!copies[i]) {
            // Frees just the copies made so far: when copy 2 fails, copies 0 and 1 go.
            for (size_t j = 0; j < i; ++j)
                std::free(copies[j]);
            std::free(copies);
            return false;
        }
    }
    // The old strings are released only once every copy exists. They and their array go through
    // free, so a config's patterns must come from the malloc family.
    for (int i = 0; i < *count; ++i)
        std::free((*texts)[i]);
    std::free(*texts);
    *texts = copies;
    *count = static_cast<int>(list.size());
    return true;
}

} // namespace

bool pull_request_encode(const PullRequest &request, std::vector<uint8_t> *out) {
    if ((request.flags & ~PULL_FLAGS_KNOWN) != 0 || !text_ok(request.path, false) ||
        !list_ok(request.excludes) || !list_ok(request.includes))
        return false;
    try {
        // The body is built apart and appended at the end, so a refusal leaves *out as it was. The
        // order of the puts must match the reads in pull_request_parse, because the fields carry
        // no tags. Path "a" without patterns gives 4 + 3 * 8 + 9 + 4 + 4 = 45 bytes.
        std::vector<uint8_t> body;
        put_u32(&body, request.flags);
        put_u64(&body, request.max_size);
        put_u64(&body, request.min_size);
        put_u64(&body, request.bwlimit);
        put_text(&body, request.path);
        put_list(&body, request.excludes);
        put_list(&body, request.includes);
        // Lists that each pass list_ok can be too big together: 65536 one-byte patterns take
        // 589824 bytes, and two such lists exceed the 1048576 allowed.
        if (body.size() > PULL_BODY_MAX)
            return false;
        out->insert(out->end(), body.begin(), body.end());
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool pull_request_parse(const uint8_t *body, size_t size, PullRequest *request, std::string *why) {
    try {
        // Filled locally and moved out after the last check, so a refused body leaves *request
        // untouched.
        PullRequest parsed;
        // A null body counts as zero bytes, so the first read fails and the request is reported as
        // cut short.
        DataReader r{body, body ? size : 0};
        if (!data_reader_u32(&r, &parsed.flags) || !data_reader_u64(&r, &parsed.max_size) ||
            !data_reader_u64(&r, &parsed.min_size) || !data_reader_u64(&r, &parsed.bwlimit)) {
            *why = "the request is cut short";
            return false;
        }
        // An unknown bit refuses the whole request instead of being dropped. A new flag must
        // therefore be covered by PULL_FLAGS_KNOWN before encoding or parsing accepts it.
        if ((parsed.flags & ~PULL_FLAGS_KNOWN) != 0) {
            *why = "the request has flags this server does not know";
            return false;
        }
        if (!read_text(&r, false, &parsed.path)) {
            *why = "the path is empty, too long or holds a NUL byte";
            return false;
        }
        if (!read_list(&r, &parsed.excludes) || !read_list(&r, &parsed.includes)) {
            *why = "a pattern is empty, too long or holds a NUL byte";
            return false;
        }
        if (r.remaining != 0) {
            *why = "bytes follow the request";
            return false;
        }
        *request = std::move(parsed);
        return true;
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
        return false;
    }
}

bool pull_request_send(int fd, const PullRequest &request) {
    std::vector<uint8_t> body;
    if (!pull_request_encode(request, &body)) {
        log_message(LOG_LEVEL_ERROR, "The pull request cannot be sent: a path or pattern is "
                                     "empty, too long or too many");
        return false;
    }
    // The length goes ahead of the body, so the body has to be complete before the first byte is
    // sent. A request that cannot be encoded thus puts nothing on the connection, not even the
    // status.
    uint8_t length[4];
    data_store_u32(length, static_cast<uint32_t>(body.size()));
    return send_status(fd, STATUS_PULL) && send_n_data(fd, length, sizeof length) &&
           send_n_data(fd, body.data(), body.size());
}

bool pull_request_receive(int fd, PullRequest *request, std::string *why) {
    // Cleared first because an empty *why is how the caller tells a failed connection from a
    // refused request.
    why->clear();
    uint8_t length_bytes[4];
    if (!receive_n_data(fd, length_bytes, sizeof length_bytes))
        return false;
    uint32_t length = data_load_u32(length_bytes);
    // Checked before the allocation, so the peer's number can ask for 1 MiB at most. The body
    // stays unread on this path.
    if (length == 0 || length > PULL_BODY_MAX) {
        *why = "the request's length is out of bounds";
        return false;
    }
    std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[length]);
    if (!body) {
        *why = "out of memory";
        return false;
    }
    if (!receive_n_data(fd, body.get(), length))
        return false;
    return pull_request_parse(body.get(), length, request, why);
}

bool pull_request_from_config(const Config *config, const std::string &path, uint64_t bwlimit,
                              PullRequest *request) {
    try {
        PullRequest made;
        made.path = path;
        made.bwlimit = bwlimit;
        made.max_size = config->max_size;
        made.min_size = config->min_size;
        // Bits are only ever added to flags that start at 0. A new option needs a line here and
        // its counterpart in pull_request_apply.
        auto flag = [&made](bool on, uint32_t bit) {
            if (on)
                made.flags |= bit;
        };
        flag(config->use_links, PULL_FLAG_LINKS);
        flag(config->one_file_system, PULL_FLAG_ONE_FILE_SYSTEM);
        flag(config->use_checksum, PULL_FLAG_CHECKSUM);
        flag(config->use_sparse, PULL_FLAG_SPARSE);
        flag(config->dry_run, PULL_FLAG_DRY_RUN);
        flag(config->use_hard_links, PULL_FLAG_HARD_LINKS);
        flag(config->use_specials, PULL_FLAG_SPECIALS);
        flag(config->use_devices, PULL_FLAG_DEVICES);
        flag(config->use_xattrs, PULL_FLAG_XATTRS);
        flag(config->use_acls, PULL_FLAG_ACLS);
        made.excludes = texts_of(config->exclude_patterns, config->exclude_count);
        made.includes = texts_of(config->include_patterns, config->include_count);
        *request = std::move(made);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool pull_request_apply(const PullRequest &request, Config *config) {
    // The patterns come first because storing them is the step that can fail; the plain settings
    // below change only when both lists are in place. The path and bwlimit are not applied here,
    // so the caller must take them from the request.
    if (!store_patterns(request.excludes, &config->exclude_patterns, &config->exclude_count) ||
        !store_patterns(request.includes, &config->include_patterns, &config->include_count))
        return false;
    config->max_size = request.max_size;
    config->min_size = request.min_size;
    config->use_links = (request.flags & PULL_FLAG_LINKS) != 0;
    config->one_file_system = (request.flags & PULL_FLAG_ONE_FILE_SYSTEM) != 0;
    config->use_checksum = (request.flags & PULL_FLAG_CHECKSUM) != 0;
    config->use_sparse = (request.flags & PULL_FLAG_SPARSE) != 0;
    config->dry_run = (request.flags & PULL_FLAG_DRY_RUN) != 0;
    config->use_hard_links = (request.flags & PULL_FLAG_HARD_LINKS) != 0;
    config->use_specials = (request.flags & PULL_FLAG_SPECIALS) != 0;
    config->use_devices = (request.flags & PULL_FLAG_DEVICES) != 0;
    config->use_xattrs = (request.flags & PULL_FLAG_XATTRS) != 0;
    config->use_acls = (request.flags & PULL_FLAG_ACLS) != 0;
    return true;
}

bool pull_source_split(const std::string &path, PullSource *source, std::string *why) {
    if (!text_ok(path, false)) {
        *why = path.empty() ? "the path is empty" : "the path is too long or holds a NUL byte";
        return false;
    }
    try {
        std::vector<std::string> parts;
        size_t start = 0;
        // The bound includes path.size() so that the empty component after a trailing slash is
        // visited too; it is then dropped. Without a further slash, end is path.size() and the
        // next start lies past it, which ends the loop.
        while (start <= path.size()) {
            size_t slash = path.find('/', start);
            size_t end = slash == std::string::npos ? path.size() : slash;
            std::string part = path.substr(start, end - start);
            if (part == "..") {
                *why = "the path has a '..' component";
                return false;
            }
            if (!part.empty() && part != ".")
                parts.push_back(std::move(part));
            start = end + 1;
        }
        // "DIR/NAME/." (and "/", ".") names the contents: the last component is ".".
        size_t last_slash = path.find_last_of('/');
        std::string last = last_slash == std::string::npos ? path : path.substr(last_slash + 1);
        // Only a final "." asks for the contents; a trailing slash does not. "a/b/." gives dir
        // "a/b" and no name, while "a/b/" gives dir "a" and name "b".
        bool contents = parts.empty() || last == ".";
        PullSource split;
        split.dir = path[0] == '/' ? "/" : "";
        // No underflow at the subtraction: empty parts make contents true. "/srv/./data/x" has the
        // parts srv, data and x, so two of them form dir "/srv/data" and x becomes the name.
        size_t dir_parts = contents ? parts.size() : parts.size() - 1;
        for (size_t i = 0; i < dir_parts; ++i) {
            // Adds a separator only between components: an empty dir stays relative, and a dir of
            // "/" does not become "//srv".
            if (!split.dir.empty() && split.dir.back() != '/')
                split.dir += '/';
            split.dir += parts[i];
        }
        if (!contents)
            split.name = parts.back();
        *source = std::move(split);
        return true;
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
        return false;
    }
}
