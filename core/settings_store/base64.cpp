// Base64 in lines of 76 characters for blob values of the registry file.
#include <vtux/xmlnode.h>

#include <cstdlib>
#include <cstring>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}

} // namespace

extern "C" {

int b64_encoder_create(b64_encoder **out)
{
    *out = static_cast<b64_encoder *>(calloc(1, sizeof(b64_encoder)));
    return *out ? 0 : -2;
}

void b64_encoder_free(b64_encoder *state)
{
    free(state);
}

void b64_encoder_init(b64_encoder *state, const void *bytes, uint32_t count)
{
    state->input = static_cast<const unsigned char *>(bytes);
    state->input_length = count;
    state->left = count;
    state->line[0] = '\0';
}

void b64_encoder_next_line(b64_encoder *state)
{
    uint32_t take = state->left < 57 ? state->left : 57;
    const unsigned char *in = state->input + (state->input_length - state->left);
    char *out = state->line;
    for (uint32_t i = 0; i < take; i += 3) {
        uint32_t rest = take - i;
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (rest > 1)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (rest > 2)
            v |= in[i + 2];
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = rest > 1 ? alphabet[(v >> 6) & 63] : '=';
        *out++ = rest > 2 ? alphabet[v & 63] : '=';
    }
    *out = '\0';
    state->left -= take;
}

int b64_decoder_create(b64_decoder **out)
{
    auto *state = static_cast<b64_decoder *>(calloc(1, sizeof(b64_decoder)));
    if (state == nullptr)
        return -2;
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
    if (length > UINT32_MAX - 1 - state->length)
        return -2;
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
    auto *bytes = static_cast<unsigned char *>(calloc(state->length / 4 * 3 + 1, 1));
    if (bytes == nullptr)
        return -2;
    uint32_t n = 0;
    const auto *t = reinterpret_cast<const unsigned char *>(state->text);
    for (uint32_t i = 0; i < state->length; i += 4) {
        int s[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = sextet(t[i + k]);
            if (s[k] < 0) {
                free(bytes);
                return -7;
            }
        }
        uint32_t v = (static_cast<uint32_t>(s[0]) << 18) | (static_cast<uint32_t>(s[1]) << 12) |
                     (static_cast<uint32_t>(s[2]) << 6) | static_cast<uint32_t>(s[3]);
        bytes[n++] = static_cast<unsigned char>(v >> 16);
        if (t[i + 2] != '=')
            bytes[n++] = static_cast<unsigned char>(v >> 8);
        if (t[i + 3] != '=')
            bytes[n++] = static_cast<unsigned char>(v);
    }
    *out = bytes;
    *count = n;
    return 0;
}

} // extern "C"
