// Base64 in lines of 76 characters for blob values of the registry file.
#include "core/encoding/base64.h"

#include <vtux/xmlnode.h>

#include <cstdlib>
#include <cstring>

extern "C" {

int b64_encoder_create(b64_encoder **out)
{
    *out = static_cast<b64_encoder *>(calloc(1, sizeof(b64_encoder)));
    // calloc leaves null in *out on failure, next to the -2.
    return *out ? 0 : -2;
}

void b64_encoder_free(b64_encoder *state)
{
    free(state);
}

// Keeps the caller's pointer without copying, so the bytes must stay valid until the last line is
// taken. Calling it again restarts the state on new input.
void b64_encoder_init(b64_encoder *state, const void *bytes, uint32_t count)
{
    state->input = static_cast<const unsigned char *>(bytes);
    state->input_length = count;
    state->left = count;
    state->line[0] = '\0';
}

void b64_encoder_next_line(b64_encoder *state)
{
    // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters. Only the last line can be
    // shorter.
    uint32_t take = state->left < 57 ? state->left : 57;
    // The position follows from what is left: with 58 bytes the first call starts at 0, the second
    // at 57.
    const unsigned char *in = state->input + (state->input_length - state->left);
    state->line[vt::base64_encode(in, take, state->line)] = '\0';
    state->left -= take;
}

int b64_decoder_create(b64_decoder **out)
{
    auto *state = static_cast<b64_decoder *>(calloc(1, sizeof(b64_decoder)));
    if (state == nullptr)
        return -2;
    // An empty text from the start, so finishing without any append decodes nothing instead of
    // reading null.
    state->text = static_cast<char *>(calloc(1, 1));
    if (state->text == nullptr) {
        free(state);
        return -2;
    }
    *out = state;
    return 0;
}

void b64_decoder_free(b64_decoder *state)
{
    if (state == nullptr)
        return;
    free(state->text);
    free(state);
}

int b64_decoder_append(b64_decoder *state, const char *text, uint32_t length)
{
    // Keeps the sum of both lengths and the terminator within 32 bits.
    if (length > UINT32_MAX - 1 - state->length)
        return -2;
    // The result goes into its own pointer: if realloc fails, the state still owns the old text
    // unchanged.
    char *grown = static_cast<char *>(realloc(state->text, state->length + length + 1));
    if (grown == nullptr)
        return -2;
    memcpy(grown + state->length, text, length);
    state->length += length;
    grown[state->length] = '\0';
    state->text = grown;
    return 0;
}

int b64_decoder_finish(b64_decoder *state, unsigned char **out, uint32_t *count)
{
    *out = nullptr;
    *count = 0;
    if (state->length % 4 != 0)
        return -7;
    // Three bytes for every four characters; the 2 extra keep the size above zero for an empty
    // text. The caller releases the buffer with free().
    auto *bytes = static_cast<unsigned char *>(calloc(state->length / 4 * 3 + 2, 1));
    if (bytes == nullptr)
        return -2;
    // Group by group: "=" may end any group, as in files written by hand
    // or by older writers that joined padded pieces.
    vt::base64_rules rules;
    rules.group_by_group = true;
    long n = vt::base64_decode(state->text, state->length, bytes, rules);
    if (n < 0) {
        free(bytes);
        return -7;
    }
    *out = bytes;
    *count = static_cast<uint32_t>(n);
    return 0;
}

} // extern "C"
