// The one place where archive data is compressed or decompressed: a source
// VFILE is pumped through zlib, bzip2 or a plain copy into a destination
// VFILE in fixed-size chunks, digesting both sides on the way.
#include <vtux/xar.h>

#include "scripting/vfile/vt_fail.h"

#include <bzlib.h>
#include <strings.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

using vt_fail::fail;

namespace {

// Buffers up to 1 MiB get an output buffer three times their size in begin(); larger ones get one
// of equal size. A 4096-byte buffer is paired with 12288 bytes, one of 0x100001 bytes with the
// same 0x100001.
constexpr size_t kLargeBuffer = 0x100000;

const char *kind_name(int kind)
{
    switch (kind) {
    case VTXAR_ARC_NONE: return "none";
    case VTXAR_ARC_GZIP: return "gzip";
    case VTXAR_ARC_BZ2: return "bzip2";
    default: return "unknown";
    }
}

// Only sets the error: codec, buffers and state stay as they are until vtxar_archiver_end() or
// vtxar_archiver_free() releases them.
int aborted()
{
    vt_set_last_error(VT_EABORT, "%s", VT_("Archiving stopped by callback"));
    return -1;
}

// Writes the produced output and digests it.
int emit(vtxar_archiver *a, size_t produced)
{
    // A codec may take input without giving output yet, and the last pass of a plain copy is
    // empty, so zero bytes count as success and the destination is left alone.
    if (produced == 0)
        return 0;
    // With an item size of 1 the result is a byte count, so a short write fails here too. Digest
    // and total are updated afterwards and cover just the chunks written in full.
    if (vfwrite(a->output_buffer, 1, produced, a->destination) != static_cast<int64_t>(produced))
        return -1;
    vtxar_hasher_hash(a->output_hasher, a->output_buffer, produced);
    a->output_total += produced;
    return 0;
}

int zlib_failure(const char *format, int rc, const z_stream *z)
{
    // zlib leaves msg null for some errors; the generic text for the code is used then. The format
    // must take exactly one string.
    const char *text = z->msg != nullptr ? z->msg : zError(rc);
    vt_set_last_error(VT_EFAULT, VT_(format), text);
    return -1;
}

// Feeds one chunk and drains what deflate gives for it. Z_SYNC_FLUSH pushes a chunk's output out
// before the next read; the last pass has no input, and Z_FINISH writes the rest and the trailer.
int run_deflate(vtxar_archiver *a, bool last)
{
    auto *z = static_cast<z_stream *>(a->stream);
    z->next_in = a->input_buffer;
    z->avail_in = static_cast<uInt>(a->input_count);
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z->next_out = a->output_buffer;
        z->avail_out = static_cast<uInt>(a->output_size);
        int rc = deflate(z, flush);
        // Z_BUF_ERROR only says that no progress was possible, for example when the previous round
        // filled the output buffer exactly and nothing was left over.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return zlib_failure("zlib::deflate() has failed: %s", rc, z);
        if (emit(a, a->output_size - z->avail_out) != 0)
            return -1;
        // Spare output room means deflate has no more to give for this chunk, so a middle pass may
        // stop. On the last pass spare room is not enough, and the loop goes on to the end of the
        // stream.
        if (rc == Z_STREAM_END || (z->avail_out != 0 && !last) || rc == Z_BUF_ERROR)
            return 0;
    }
}

// Expands one chunk, which may fill the output buffer many times. The flag behind ended belongs to
// the caller and lasts across passes, so the last pass can tell a complete stream from a truncated
// one.
int run_inflate(vtxar_archiver *a, bool last, bool *ended)
{
    auto *z = static_cast<z_stream *>(a->stream);
    if (*ended)
        return 0; // bytes after the end of the stream are ignored
    // The last pass brings no input, so getting here without an end marker means the source was
    // cut short. An empty source ends up here on its first pass.
    if (last) {
        vt_set_last_error(VT_EFAULT, VT_("zlib::inflate() has failed: %s"), "unexpected end of stream");
        return -1;
    }
    z->next_in = a->input_buffer;
    z->avail_in = static_cast<uInt>(a->input_count);
    for (;;) {
        z->next_out = a->output_buffer;
        z->avail_out = static_cast<uInt>(a->output_size);
        int rc = inflate(z, Z_SYNC_FLUSH);
        // Z_NEED_DICT is not among the accepted codes, so a stream that asks for a preset
        // dictionary fails.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return zlib_failure("zlib::inflate() has failed: %s", rc, z);
        if (emit(a, a->output_size - z->avail_out) != 0)
            return -1;
        if (rc == Z_STREAM_END) {
            *ended = true;
            return 0;
        }
        // A full output buffer may hide more pending output, so only spare room or a lack of
        // progress shows that the chunk is used up.
        if (z->avail_out != 0 || rc == Z_BUF_ERROR)
            return 0;
    }
}

// Unlike run_deflate(), this forces no output per chunk: with BZ_RUN the library collects input
// into blocks, and output may appear only in a later pass or with BZ_FINISH.
int run_bzcompress(vtxar_archiver *a, bool last)
{
    auto *bz = static_cast<bz_stream *>(a->stream);
    bz->next_in = reinterpret_cast<char *>(a->input_buffer);
    bz->avail_in = static_cast<unsigned>(a->input_count);
    int action = last ? BZ_FINISH : BZ_RUN;
    if (!last && bz->avail_in == 0)
        return 0; // BZ_RUN without input makes no progress and is refused
    for (;;) {
        bz->next_out = reinterpret_cast<char *>(a->output_buffer);
        bz->avail_out = static_cast<unsigned>(a->output_size);
        int rc = BZ2_bzCompress(bz, action);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            vt_set_last_error(VT_EFAULT, VT_("bzlib2::BZ2_bzCompress() has failed ( %d )"), rc);
            return -1;
        }
        if (emit(a, a->output_size - bz->avail_out) != 0)
            return -1;
        // BZ_FINISH_OK means that more output is waiting, so the last pass runs until
        // BZ_STREAM_END, while a middle pass stops once its input is consumed.
        if (rc == BZ_STREAM_END || (!last && bz->avail_in == 0))
            return 0;
    }
}

// Chunks that arrive after the end of the stream are dropped here, although
// vtxar_archiver_process_data() has already digested and counted them as input.
int run_bzdecompress(vtxar_archiver *a, bool last, bool *ended)
{
    auto *bz = static_cast<bz_stream *>(a->stream);
    if (*ended)
        return 0;
    if (last) {
        vt_set_last_error(VT_EFAULT, VT_("bzlib2::BZ2_bzDecompress() has failed ( %d )"), BZ_UNEXPECTED_EOF);
        return -1;
    }
    bz->next_in = reinterpret_cast<char *>(a->input_buffer);
    bz->avail_in = static_cast<unsigned>(a->input_count);
    for (;;) {
        bz->next_out = reinterpret_cast<char *>(a->output_buffer);
        bz->avail_out = static_cast<unsigned>(a->output_size);
        int rc = BZ2_bzDecompress(bz);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            vt_set_last_error(VT_EFAULT, VT_("bzlib2::BZ2_bzDecompress() has failed ( %d )"), rc);
            return -1;
        }
        if (emit(a, a->output_size - bz->avail_out) != 0)
            return -1;
        if (rc == BZ_STREAM_END) {
            *ended = true;
            return 0;
        }
        // Both tests are needed: the library may still hold decoded bytes when the input is gone
        // but the output buffer is full. A further call without input returns BZ_OK rather than an
        // error, so looping once more does no damage.
        if (bz->avail_in == 0 && bz->avail_out != 0)
            return 0;
    }
}

int run_copy(vtxar_archiver *a)
{
    // Fits because begin() never makes the output buffer smaller than the input buffer.
    memcpy(a->output_buffer, a->input_buffer, a->input_count);
    return emit(a, a->input_count);
}

// The state tells which end function matches the open stream, so this must run before the state
// returns to idle. The pointer is cleared, so a second call does nothing.
void end_codec(vtxar_archiver *a)
{
    if (a->stream == nullptr)
        return;
    if (a->kind == VTXAR_ARC_GZIP) {
        auto *z = static_cast<z_stream *>(a->stream);
        if (a->state == VTXAR_ARCHIVER_COMPRESS)
            deflateEnd(z);
        else
            inflateEnd(z);
    } else if (a->kind == VTXAR_ARC_BZ2) {
        auto *bz = static_cast<bz_stream *>(a->stream);
        if (a->state == VTXAR_ARCHIVER_COMPRESS)
            BZ2_bzCompressEnd(bz);
        else
            BZ2_bzDecompressEnd(bz);
    }
    free(a->stream);
    a->stream = nullptr;
}

// Frees what begin() allocated and makes the archiver ready for another begin(). The two VFILEs
// are forgotten, not closed, and the totals stay readable, but the hashers go, so digests must be
// fetched first.
void release(vtxar_archiver *a)
{
    end_codec(a);
    free(a->input_buffer);
    free(a->output_buffer);
    vtxar_hasher_free(a->input_hasher);
    vtxar_hasher_free(a->output_hasher);
    a->input_buffer = nullptr;
    a->output_buffer = nullptr;
    a->input_hasher = nullptr;
    a->output_hasher = nullptr;
    a->source = nullptr;
    a->destination = nullptr;
    a->state = VTXAR_ARCHIVER_IDLE;
}

// The state is set last, after every allocation and the codec have succeeded, so a failure on the
// way leaves the archiver idle with nothing allocated.
int begin(vtxar_archiver *a, VFILE *source, VFILE *destination, int direction)
{
    if (a == nullptr || source == nullptr || destination == nullptr)
        return fail(VT_EINVAL);
    if (a->state != VTXAR_ARCHIVER_IDLE) {
        vt_set_last_error(VT_EINVAL, "%s", VT_("Archive object not in IDLE state"));
        return -1;
    }
    if (direction != VTXAR_ARCHIVER_COMPRESS && direction != VTXAR_ARCHIVER_DECOMPRESS) {
        vt_set_last_error(VT_EINVAL, VT_("Invalid value for parameter '%s'"), "state");
        return -1;
    }
    a->output_size = a->buffer_size <= kLargeBuffer ? 3 * a->buffer_size : a->buffer_size;
    a->input_buffer = static_cast<unsigned char *>(malloc(a->buffer_size));
    a->output_buffer = static_cast<unsigned char *>(malloc(a->output_size));
    a->input_hasher = vtxar_hasher_new(a->hash_kind);
    a->output_hasher = vtxar_hasher_new(a->hash_kind);
    // The zeroed allocator fields, which the init calls read, select the default allocators of
    // zlib and bzip2.
    if (a->kind == VTXAR_ARC_GZIP)
        a->stream = calloc(1, sizeof(z_stream));
    else if (a->kind == VTXAR_ARC_BZ2)
        a->stream = calloc(1, sizeof(bz_stream));
    bool codec_memory = a->kind == VTXAR_ARC_NONE || a->stream != nullptr;
    if (a->input_buffer == nullptr || a->output_buffer == nullptr || a->input_hasher == nullptr ||
        a->output_hasher == nullptr || !codec_memory) {
        release(a);
        return fail(VT_ENOMEM);
    }
    bool compress = direction == VTXAR_ARCHIVER_COMPRESS;
    if (a->kind == VTXAR_ARC_GZIP) {
        auto *z = static_cast<z_stream *>(a->stream);
        // deflateInit() writes the zlib format, not the gzip file format, and inflateInit()
        // expects the same. Level 9 is the strongest compression.
        int rc = compress ? deflateInit(z, 9) : inflateInit(z);
        if (rc != Z_OK) {
            // Freed first so that release() finds a null stream and does not close a codec that
            // never opened. The message uses rc because the stream is gone by then.
            free(a->stream);
            a->stream = nullptr;
            release(a);
            vt_set_last_error(VT_EFAULT, VT_("Failed to initialize zlib context: %s"), zError(rc));
            return -1;
        }
    } else if (a->kind == VTXAR_ARC_BZ2) {
        auto *bz = static_cast<bz_stream *>(a->stream);
        int rc = compress ? BZ2_bzCompressInit(bz, 9, 0, 30) : BZ2_bzDecompressInit(bz, 0, 0);
        if (rc != BZ_OK) {
            free(a->stream);
            a->stream = nullptr;
            release(a);
            vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to initialize bzlib2 context"));
            return -1;
        }
    }
    a->source = source;
    a->destination = destination;
    a->input_total = 0;
    a->output_total = 0;
    a->input_count = 0;
    a->state = direction;
    return 0;
}

} // namespace

extern "C" {

// Case is ignored. Null and unknown names both give plain copying, so vtxar_archiver_new_st() with
// a misspelt name yields a copying archiver, not an error.
VT_EXPORT int vtxar_archiver_ston(const char *name)
{
    if (name == nullptr)
        return VTXAR_ARC_NONE;
    if (strcasecmp(name, "gzip") == 0 || strcasecmp(name, "gz") == 0)
        return VTXAR_ARC_GZIP;
    if (strcasecmp(name, "bzip2") == 0 || strcasecmp(name, "bz2") == 0)
        return VTXAR_ARC_BZ2;
    return VTXAR_ARC_NONE;
}

VT_EXPORT const char *vtxar_archiver_ntos(int kind)
{
    return kind_name(kind);
}

VT_EXPORT vtxar_archiver *vtxar_archiver_new(int kind, int hash_kind, size_t buffer_size)
{
    // The 1 GiB limit keeps the chunk sizes within the unsigned int counters of the codecs.
    // Tripling stops at 1 MiB buffers, so the output size stays within the limit too.
    if (kind < VTXAR_ARC_NONE || kind > VTXAR_ARC_BZ2 || hash_kind < VTXAR_HASH_NONE ||
        hash_kind > VTXAR_HASH_MD5 || buffer_size == 0 || buffer_size > 0x40000000u) {
        fail(VT_EINVAL);
        return nullptr;
    }
    auto *a = static_cast<vtxar_archiver *>(calloc(1, sizeof(vtxar_archiver)));
    if (a == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    a->kind = kind;
    a->hash_kind = hash_kind;
    a->buffer_size = buffer_size;
    a->kind_name = kind_name(kind);
    return a;
}

VT_EXPORT vtxar_archiver *vtxar_archiver_new_st(const char *kind, int hash_kind, size_t buffer_size)
{
    return vtxar_archiver_new(vtxar_archiver_ston(kind), hash_kind, buffer_size);
}

VT_EXPORT vtxar_archiver *vtxar_archiver_new_ts(int kind, const char *hash_kind, size_t buffer_size)
{
    return vtxar_archiver_new(kind, vtxar_hasher_ston(hash_kind), buffer_size);
}

VT_EXPORT vtxar_archiver *vtxar_archiver_new_ss(const char *kind, const char *hash_kind, size_t buffer_size)
{
    return vtxar_archiver_new(vtxar_archiver_ston(kind), vtxar_hasher_ston(hash_kind), buffer_size);
}

VT_EXPORT int vtxar_archiver_begin_compression(vtxar_archiver *archiver, VFILE *source, VFILE *destination)
{
    return begin(archiver, source, destination, VTXAR_ARCHIVER_COMPRESS);
}

VT_EXPORT int vtxar_archiver_begin_decompression(vtxar_archiver *archiver, VFILE *source, VFILE *destination)
{
    return begin(archiver, source, destination, VTXAR_ARCHIVER_DECOMPRESS);
}

// Pumps the whole source in one call, after one of the begin functions. Neither success nor
// failure releases anything; the caller still has to end or free the archiver.
VT_EXPORT int vtxar_archiver_process_data(vtxar_archiver *a, vtxar_archiver_callback callback, void *user_data)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    if (a->state == VTXAR_ARCHIVER_IDLE) {
        vt_set_last_error(VT_EINVAL, VT_("Archiver object is in '%s' state"), "IDLE");
        return -1;
    }
    a->source_size = vfsize(a->source);
    vfrewind(a->source);
    // An empty source has no data pass, so the callback gets its single call here.
    if (a->source_size == 0 && callback != nullptr && callback(user_data) < 0)
        return aborted();

    // Rounds up to whole chunks and adds one pass without input to finish the codec. 10000 bytes
    // with a 4096-byte buffer give 14095 / 4096 = 3, plus 1: reads of up to 4096, 4096 and 1808
    // bytes, then the final pass.
    uint64_t passes = (a->source_size + a->buffer_size - 1) / a->buffer_size + 1;
    bool ended = false;
    for (uint64_t pass = 0; pass < passes; ++pass) {
        bool last = pass + 1 == passes;
        a->input_count = 0;
        if (!last) {
            int64_t got = vfread(a->input_buffer, 1, a->buffer_size, a->source);
            if (got < 0)
                return -1;
            a->input_count = static_cast<size_t>(got);
            vtxar_hasher_hash(a->input_hasher, a->input_buffer, a->input_count);
            a->input_total += a->input_count;
        }
        int rc = 0;
        bool compress = a->state == VTXAR_ARCHIVER_COMPRESS;
        switch (a->kind) {
        case VTXAR_ARC_GZIP: rc = compress ? run_deflate(a, last) : run_inflate(a, last, &ended); break;
        case VTXAR_ARC_BZ2: rc = compress ? run_bzcompress(a, last) : run_bzdecompress(a, last, &ended); break;
        default: rc = run_copy(a); break;
        }
        if (rc != 0)
            return -1;
        // The chunk has been through the codec by now, so stopping here leaves partial output in
        // the destination.
        if (!last && callback != nullptr && callback(user_data) < 0)
            return aborted();
    }
    return 0;
}

VT_EXPORT void vtxar_archiver_end(vtxar_archiver *archiver)
{
    if (archiver != nullptr)
        release(archiver);
}

VT_EXPORT void vtxar_archiver_free(vtxar_archiver *archiver)
{
    if (archiver == nullptr)
        return;
    // Works after vtxar_archiver_end() or without any begin(), since the pointers are null then.
    release(archiver);
    free(archiver);
}

} // extern "C"
