// png_file through the Windows Imaging Component, which every Windows has.
#include "png_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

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

} // namespace

bool png_encode(const PngImage &image, std::string &bytes, std::string &problem)
{
    if (image.width <= 0 || image.height <= 0) {
        problem = "a picture needs a width and a height";
        return false;
    }
    if (image.indexed && (image.palette.empty() || image.palette.size() > 256)) {
        problem = "an indexed picture holds 1 to 256 colours";
        return false;
    }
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
    if (!factory(wic, problem) || failed(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), what, problem) ||
        failed(wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put()), what, problem) ||
        failed(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), what, problem) ||
        failed(encoder->CreateNewFrame(frame.put(), properties.put()), what, problem) ||
        failed(frame->Initialize(properties.get()), what, problem) ||
        failed(frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height)), what, problem))
        return false;

    const std::size_t width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    std::vector<unsigned char> rows;
    std::size_t stride = 0;
    WICPixelFormatGUID format = image.indexed ? (image.palette.size() <= 16 ? GUID_WICPixelFormat4bppIndexed
                                                                            : GUID_WICPixelFormat8bppIndexed)
                                              : GUID_WICPixelFormat24bppBGR;
    const WICPixelFormatGUID asked = format;
    if (failed(frame->SetPixelFormat(&format), what, problem))
        return false;
    if (!IsEqualGUID(format, asked)) {
        problem = "cannot encode PNG: the Windows Imaging Component offers another pixel format";
        return false;
    }
    if (image.indexed) {
        const int bits = image.palette.size() <= 16 ? 4 : 8;
        ComPtr<IWICPalette> palette;
        std::vector<WICColor> colours(image.palette.size());
        std::transform(image.palette.begin(), image.palette.end(), colours.begin(), [](const PngRgb &c) {
            return 0xFF000000U | static_cast<WICColor>(c.red) << 16 | static_cast<WICColor>(c.green) << 8 | c.blue;
        });
        if (failed(wic->CreatePalette(palette.put()), what, problem) ||
            failed(palette->InitializeCustom(colours.data(), static_cast<UINT>(colours.size())), what, problem) ||
            failed(frame->SetPalette(palette.get()), what, problem))
            return false;
        stride = (width * static_cast<std::size_t>(bits) + 7) / 8;
        rows.assign(stride * height, 0);
        const std::size_t per_byte = static_cast<std::size_t>(8 / bits);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const int shift = 8 - bits * (1 + static_cast<int>(x % per_byte));
                rows[y * stride + x / per_byte] |= static_cast<unsigned char>(image.pixels[y * width + x] << shift);
            }
        }
    } else {
        stride = width * 3;
        rows = image.pixels;
        for (std::size_t i = 0; i + 2 < rows.size(); i += 3)
            std::swap(rows[i], rows[i + 2]);
    }
    if (failed(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(stride), static_cast<UINT>(rows.size()),
                                  rows.data()),
               what, problem) ||
        failed(frame->Commit(), what, problem) || failed(encoder->Commit(), what, problem))
        return false;

    HGLOBAL memory = nullptr;
    STATSTG stat{};
    if (failed(GetHGlobalFromStream(stream.get(), &memory), what, problem) ||
        failed(stream->Stat(&stat, STATFLAG_NONAME), what, problem))
        return false;
    const void *data = GlobalLock(memory);
    if (data == nullptr) {
        problem = "cannot encode PNG: out of memory";
        return false;
    }
    bytes.assign(static_cast<const char *>(data), static_cast<std::size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
    return true;
}

bool png_decode(const unsigned char *data, std::size_t size, PngImage &image, std::string &problem)
{
    image = PngImage{};
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof signature || std::memcmp(data, signature, sizeof signature) != 0) {
        problem = "not a PNG picture: no PNG signature";
        return false;
    }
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
    if (!factory(wic, problem) || failed(wic->CreateStream(stream.put()), what, problem) ||
        failed(stream->InitializeFromMemory(const_cast<BYTE *>(data), static_cast<DWORD>(size)), what, problem) ||
        failed(wic->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()), what, problem) ||
        failed(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand), what, problem) ||
        failed(decoder->GetFrame(0, frame.put()), what, problem))
        return false;
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
    if (failed(frame->GetSize(&width, &height), what, problem) || failed(frame->GetPixelFormat(&format), what, problem))
        return false;
    const std::uint64_t pixel_bytes = std::uint64_t{width} * height * 4;
    if (width == 0 || height == 0 || pixel_bytes > PNG_MAX_PIXEL_BYTES) {
        problem = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is past the 64 MiB that are read";
        return false;
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    const std::size_t count = std::size_t{width} * height;
    const struct {
        const GUID *format;
        int bits;
    } indexed_formats[] = {{&GUID_WICPixelFormat1bppIndexed, 1},
                           {&GUID_WICPixelFormat2bppIndexed, 2},
                           {&GUID_WICPixelFormat4bppIndexed, 4},
                           {&GUID_WICPixelFormat8bppIndexed, 8}};
    for (const auto &indexed : indexed_formats) {
        if (!IsEqualGUID(format, *indexed.format))
            continue;
        ComPtr<IWICPalette> palette;
        UINT entries = 0;
        if (failed(wic->CreatePalette(palette.put()), what, problem) ||
            failed(frame->CopyPalette(palette.get()), what, problem) ||
            failed(palette->GetColorCount(&entries), what, problem))
            return false;
        std::vector<WICColor> colours(entries);
        if (entries > 256 || failed(palette->GetColors(entries, colours.data(), &entries), what, problem)) {
            if (problem.empty())
                problem = "a palette of " + std::to_string(entries) + " entries, past 256";
            return false;
        }
        for (const WICColor c : colours)
            image.palette.push_back(PngRgb{static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                                           static_cast<unsigned char>(c)});
        const UINT stride = (width * static_cast<UINT>(indexed.bits) + 7) / 8;
        std::vector<unsigned char> rows(std::size_t{stride} * height);
        if (failed(frame->CopyPixels(nullptr, stride, static_cast<UINT>(rows.size()), rows.data()), what, problem))
            return false;
        image.indexed = true;
        image.pixels.resize(count);
        const unsigned bits = static_cast<unsigned>(indexed.bits);
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::size_t bit = x * bits;
                const unsigned index = (rows[y * stride + bit / 8] >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
                if (index >= image.palette.size()) {
                    problem = "a pixel's index " + std::to_string(index) + " is past the palette's " +
                              std::to_string(image.palette.size()) + " colours";
                    return false;
                }
                image.pixels[y * width + x] = static_cast<unsigned char>(index);
            }
        }
        return true;
    }
    ComPtr<IWICBitmapSource> rgba;
    std::vector<unsigned char> rows(count * 4);
    if (failed(WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), rgba.put()), what, problem) ||
        failed(rgba->CopyPixels(nullptr, width * 4, static_cast<UINT>(rows.size()), rows.data()), what, problem))
        return false;
    image.pixels.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        image.pixels[i * 3] = rows[i * 4];
        image.pixels[i * 3 + 1] = rows[i * 4 + 1];
        image.pixels[i * 3 + 2] = rows[i * 4 + 2];
    }
    return true;
}
