// png_file through the Windows Imaging Component, which every Windows has.
#include "png_library.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Owns one COM reference and gives it back when the scope ends, so a method can return at any
// failure without releasing by hand. Copying is deleted because two holders of one reference would
// release it twice.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr()
    {
        if (p_ != nullptr)
            p_->Release();
    }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;
    T *operator->() const { return p_; }
    T *get() const { return p_; }
    // For calls that hand back an object through an out parameter. The slot is overwritten without
    // a release, so use it only while the pointer is still null.
    T **put() { return &p_; }

private:
    T *p_ = nullptr;
};

// COM for the calling thread, for as long as the object lives.
class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope()
    {
        // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize.
        // RPC_E_CHANGED_MODE took no reference, so uninitializing then would undo the start made
        // by someone else on this thread.
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;
    // S_FALSE and a thread already in another mode still give a usable COM.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

// True on failure, so calls can be chained with || and the chain stops at the first that fails.
// `problem` is written only then: E_OUTOFMEMORY with "cannot encode PNG" gives "cannot encode PNG
// (error 0x8007000E)".
bool failed(HRESULT result, const char *what, std::string &problem)
{
    if (SUCCEEDED(result))
        return false;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    problem = std::string(what) + " (error " + code + ")";
    return true;
}

bool factory(ComPtr<IWICImagingFactory> &out, std::string &problem)
{
    return !failed(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void **>(out.put())),
                   "the Windows Imaging Component is not available", problem);
}

// The tRNS colour key of a grey or RGB picture, in the picture's own
// samples (grey in all three); the chunks have been checked whole.
struct ColourKey {
    unsigned depth = 8;
    std::uint16_t samples[3] = {0, 0, 0};
};

std::uint32_t be32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Walks the chunks from just past the 8-byte signature: four bytes of length, four of type, the
// body, four of CRC. The walk ends at IDAT, since a tRNS chunk has to stand before the picture
// data.
bool colour_key(const unsigned char *data, std::size_t size, ColourKey &key)
{
    // Starts as the palette type, so a tRNS met before an IHDR is not read as a colour key. In an
    // indexed picture tRNS holds the palette's alpha, which the decoder delivers with the palette.
    unsigned colour_type = 3;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::uint32_t length = be32(data + at);
        const std::string type(reinterpret_cast<const char *>(data + at + 4), 4);
        const unsigned char *body = data + at + 8;
        // The loop condition keeps size - at - 12 from going below zero, and comparing this way
        // round avoids a sum that could overflow. Past this test the whole body lies within the
        // data.
        if (length > size - at - 12 || type == "IDAT" || type == "IEND")
            return false;
        if (type == "IHDR" && length >= 10) {
            key.depth = body[8];
            colour_type = body[9];
        }
        if (type == "tRNS" && (colour_type == 0 || colour_type == 2) && length >= (colour_type == 0 ? 2U : 6U)) {
            for (int c = 0; c < 3; ++c) {
                // Grey has a single two-byte sample, read three times, so the comparisons later
                // need no case of their own for grey.
                const unsigned char *sample = body + (colour_type == 0 ? 0 : 2 * c);
                key.samples[c] = static_cast<std::uint16_t>(sample[0] << 8 | sample[1]);
            }
            return true;
        }
        at += 12 + length;
    }
    return false;
}

// Pixels of the key are transparent: compared in the picture's own depth,
// through a second copy at 16 bits a channel where it has 16.
bool apply_colour_key(IWICBitmapSource *frame, const ColourKey &key, PngRows &rows,
                      std::string &problem)
{
    // Expects `rows` to hold the RGBA pixels of the same frame already; only their alpha bytes are
    // changed here.
    const std::size_t pixels = std::size_t{rows.width} * rows.height;
    // Different 16-bit samples can fall on the same 8-bit value, so a comparison in `rows` would
    // also clear pixels that merely come close to the key.
    if (key.depth == 16) {
        ComPtr<IWICBitmapSource> wide;
        std::vector<unsigned char> bytes(pixels * 8);
        const char *what = "a broken PNG picture";
        if (failed(WICConvertBitmapSource(GUID_WICPixelFormat64bppRGBA, frame, wide.put()), what, problem) ||
            failed(wide->CopyPixels(nullptr, rows.width * 8, static_cast<UINT>(bytes.size()), bytes.data()), what,
                   problem))
            return false;
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned char *p = &bytes[i * 8];
            bool same = true;
            // WIC stores each 16-bit channel low byte first in memory, while the key was read high
            // byte first from the file; both are plain numbers by now.
            for (int c = 0; c < 3; ++c)
                same = same && static_cast<std::uint16_t>(p[2 * c] | p[2 * c + 1] << 8) == key.samples[c];
            if (same)
                rows.bytes[i * 4 + 3] = 0;
        }
        return true;
    }
    const unsigned most = (1U << key.depth) - 1;
    unsigned char level[3];
    // Scales the key to the 8-bit levels of the converted pixels. At depth 4 `most` is 15, so
    // sample 5 becomes 5 * 255 / 15 = 85; at depth 8 the sample stays as it is.
    for (int c = 0; c < 3; ++c)
        level[c] = static_cast<unsigned char>((key.samples[c] & most) * 255U / most);
    for (std::size_t i = 0; i < pixels; ++i)
        if (std::equal(level, level + 3, &rows.bytes[i * 4]))
            rows.bytes[i * 4 + 3] = 0;
    return true;
}

} // namespace

bool png_library_encode(const PngRows &rows, std::string &png, std::string &problem)
{
    // Declared ahead of the pointers, so it is destroyed after them: every interface is released
    // while COM is still running.
    const ComScope com;
    ComPtr<IWICImagingFactory> wic;
    ComPtr<IStream> stream;
    ComPtr<IWICBitmapEncoder> encoder;
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> properties;
    if (!com.usable()) {
        problem = "cannot start COM";
        return false;
    }
    const char *what = "cannot encode PNG";
    // The order matters: each call uses an object that an earlier one filled in, and || stops
    // before a null one is used. TRUE makes the stream own its memory and free it with its last
    // release, so nothing here frees it.
    if (!factory(wic, problem) || failed(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), what, problem) ||
        failed(wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()), what, problem) ||
        failed(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), what, problem) ||
        failed(encoder->CreateNewFrame(frame.put(), properties.put()), what, problem) ||
        failed(frame->Initialize(properties.get()), what, problem) ||
        failed(frame->SetSize(rows.width, rows.height), what, problem))
        return false;
    WICPixelFormatGUID format = rows.indexed ? (rows.bits == 4 ? GUID_WICPixelFormat4bppIndexed
                                                               : GUID_WICPixelFormat8bppIndexed)
                                             : GUID_WICPixelFormat24bppBGR;
    // SetPixelFormat writes back the format the encoder will really take. Without the comparison,
    // the rows could be written in a layout the encoder does not expect.
    const WICPixelFormatGUID asked = format;
    if (failed(frame->SetPixelFormat(&format), what, problem))
        return false;
    if (!IsEqualGUID(format, asked)) {
        problem = "cannot encode PNG: the Windows Imaging Component offers another pixel format";
        return false;
    }
    // A copy, because `rows` is const and the RGB case reorders the bytes in place.
    std::vector<unsigned char> pixels = rows.bytes;
    if (rows.indexed) {
        ComPtr<IWICPalette> palette;
        std::vector<WICColor> colours(rows.palette.size());
        for (std::size_t i = 0; i < rows.palette.size(); ++i) {
            const PngRgb &c = rows.palette[i];
            const WICColor alpha = i < rows.palette_alpha.size() ? rows.palette_alpha[i] : 0xFFU;
            // A WICColor is 0xAARRGGBB: opaque red 0x12, green 0x34, blue 0x56 gives 0xFF123456.
            // Entries past the end of palette_alpha count as opaque.
            colours[i] = alpha << 24 | static_cast<WICColor>(c.red) << 16 | static_cast<WICColor>(c.green) << 8 | c.blue;
        }
        if (failed(wic->CreatePalette(palette.put()), what, problem) ||
            failed(palette->InitializeCustom(colours.data(), static_cast<UINT>(colours.size())), what, problem) ||
            failed(frame->SetPalette(palette.get()), what, problem))
            return false;
    } else {
        // The encoder takes blue first, so red and blue change places. Stepping by three through
        // the whole buffer relies on rows without padding, a stride of three bytes a pixel.
        for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
            std::swap(pixels[i], pixels[i + 2]);
    }
    // The frame has to be committed before the encoder, and the stream holds a complete PNG only
    // after both.
    if (failed(frame->WritePixels(rows.height, static_cast<UINT>(rows.stride), static_cast<UINT>(pixels.size()),
                                  pixels.data()),
               what, problem) ||
        failed(frame->Commit(), what, problem) || failed(encoder->Commit(), what, problem))
        return false;

    HGLOBAL memory = nullptr;
    STATSTG stat{};
    // The length comes from the stream, not from the memory block, which may be larger than what
    // was written.
    if (failed(GetHGlobalFromStream(stream.get(), &memory), what, problem) ||
        failed(stream->Stat(&stat, STATFLAG_NONAME), what, problem))
        return false;
    const void *data = GlobalLock(memory);
    if (data == nullptr) {
        problem = "cannot encode PNG: out of memory";
        return false;
    }
    // Copied while the block is locked; the memory goes away with the stream when this function
    // returns.
    png.assign(static_cast<const char *>(data), static_cast<std::size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
    return true;
}

bool png_library_decode(const unsigned char *data, std::size_t size, PngRows &rows, std::string &problem)
{
    // The stream's length is a 32-bit DWORD, so a larger size would be cut by the cast below.
    if (size > 0xFFFFFFFFU) {
        problem = "not a PNG picture: too large";
        return false;
    }
    const ComScope com;
    ComPtr<IWICImagingFactory> wic;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    if (!com.usable()) {
        problem = "cannot start COM";
        return false;
    }
    const char *what = "a broken PNG picture";
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
    // The stream reads `data` in place, and the const_cast is there only because the call takes a
    // non-const pointer. The size check comes last in the chain, once the dimensions are known and
    // before the buffers for them are made.
    if (!factory(wic, problem) || failed(wic->CreateStream(stream.put()), what, problem) ||
        failed(stream->InitializeFromMemory(const_cast<BYTE *>(data), static_cast<DWORD>(size)), what, problem) ||
        failed(wic->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()), what, problem) ||
        failed(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand), what, problem) ||
        failed(decoder->GetFrame(0, frame.put()), what, problem) || failed(frame->GetSize(&width, &height), what, problem) ||
        failed(frame->GetPixelFormat(&format), what, problem) || !png_size_allowed(width, height, problem))
        return false;
    rows.width = width;
    rows.height = height;
    const struct {
        const GUID *format;
        unsigned bits;
    } indexed_formats[] = {{&GUID_WICPixelFormat1bppIndexed, 1},
                           {&GUID_WICPixelFormat2bppIndexed, 2},
                           {&GUID_WICPixelFormat4bppIndexed, 4},
                           {&GUID_WICPixelFormat8bppIndexed, 8}};
    // An indexed format is copied out unconverted, which keeps the picture's own indices and
    // palette. Any other format falls through to the RGBA conversion after the loop.
    for (const auto &indexed : indexed_formats) {
        if (!IsEqualGUID(format, *indexed.format))
            continue;
        ComPtr<IWICPalette> palette;
        UINT entries = 0;
        if (failed(wic->CreatePalette(palette.put()), what, problem) ||
            failed(frame->CopyPalette(palette.get()), what, problem) ||
            failed(palette->GetColorCount(&entries), what, problem))
            return false;
        // Checked before the count is used to size a vector.
        if (entries > 256) {
            problem = "a palette of " + std::to_string(entries) + " entries, past 256";
            return false;
        }
        std::vector<WICColor> colours(entries);
        if (failed(palette->GetColors(entries, colours.data(), &entries), what, problem))
            return false;
        // Entries are appended, so `rows` must arrive with an empty palette. GetColors has written
        // the number it delivered back into `entries`, and the loops go by that.
        for (UINT i = 0; i < entries; ++i)
            rows.palette.push_back(PngRgb{static_cast<unsigned char>(colours[i] >> 16),
                                          static_cast<unsigned char>(colours[i] >> 8),
                                          static_cast<unsigned char>(colours[i])});
        if (std::any_of(colours.begin(), colours.begin() + entries, [](WICColor c) { return c >> 24 != 0xFFU; }))
            for (UINT i = 0; i < entries; ++i)
                rows.palette_alpha.push_back(static_cast<unsigned char>(colours[i] >> 24));
        rows.indexed = true;
        rows.bits = indexed.bits;
        // Bits rounded up to whole bytes: 9 pixels at 1 bit take (9 + 7) / 8 = 2 bytes, 10 pixels
        // at 4 bits take (40 + 7) / 8 = 5.
        rows.stride = (std::size_t{width} * indexed.bits + 7) / 8;
        rows.bytes.resize(rows.stride * height);
        return !failed(frame->CopyPixels(nullptr, static_cast<UINT>(rows.stride), static_cast<UINT>(rows.bytes.size()),
                                         rows.bytes.data()),
                       what, problem);
    }
    ComPtr<IWICBitmapSource> rgba;
    rows.stride = std::size_t{width} * 4;
    rows.bytes.resize(rows.stride * height);
    if (failed(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), rgba.put()), what, problem) ||
        failed(rgba->CopyPixels(nullptr, static_cast<UINT>(rows.stride), static_cast<UINT>(rows.bytes.size()),
                                rows.bytes.data()),
               what, problem))
        return false;
    // The key comes last because it edits the alpha bytes the conversion has just written. A
    // picture without one is finished here and counts as a success.
    ColourKey key;
    return !colour_key(data, size, key) || apply_colour_key(frame.get(), key, rows, problem);
}
