#include "platform/FfmpegAudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace ordane::platform
{
namespace
{
constexpr int ioBufferSize = 64 * 1024;

// Decoded output before the wanted sample is thrown away after a reposition;
// this much output (at least two packets) runs through the decoder first so
// that its state (overlap, filter bank, MP3 bit reservoir) is the same as in a
// sequential pass.
constexpr int prerollSamples = 8192;
constexpr int minPrerollPackets = 2;

// Longest block of silence handed out at once for packets that decode to nothing.
constexpr int64_t maxSilentBlock = 1 << 16;

// Only the containers of the four compressed formats are opened: no
// playlists or other demuxers that would reach for further files.
constexpr const char* allowedDemuxers = "mov,mp3,aac";

void quietenLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Damaged frames are skipped like the command-line tool does, and a
        // file that is refused is simply not opened: neither needs to reach
        // the terminal.
        if (av_log_get_level() > AV_LOG_FATAL)
            av_log_set_level(AV_LOG_FATAL);
    });
}

int readFromStream(void* opaque, uint8_t* buffer, int size)
{
    auto& stream = *static_cast<juce::InputStream*>(opaque);
    const int got = stream.read(buffer, size);
    return got > 0 ? got : AVERROR_EOF;
}

int64_t seekInStream(void* opaque, int64_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*>(opaque);
    whence &= ~AVSEEK_FORCE;
    const int64_t total = stream.getTotalLength();
    if (whence == AVSEEK_SIZE)
        return total >= 0 ? total : AVERROR(ENOSYS);

    int64_t target = 0;
    switch (whence)
    {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = stream.getPosition() + offset; break;
        case SEEK_END:
            if (total < 0)
                return AVERROR(ENOSYS);
            target = total + offset;
            break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0 || ! stream.setPosition(target))
        return AVERROR(EIO);
    return target;
}

int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// Frames one MPEG audio packet decodes to, from its frame header; 0 when the
// packet does not start with a valid header (the decoder rejects it too).
int mpegAudioFrameSamples(const AVPacket& packet)
{
    if (packet.size < 4)
        return 0;
    const uint32_t h = (uint32_t(packet.data[0]) << 24) | (uint32_t(packet.data[1]) << 16)
                       | (uint32_t(packet.data[2]) << 8) | packet.data[3];
    if ((h & 0xFFE00000u) != 0xFFE00000u)
        return 0;
    const int version = int((h >> 19) & 3); // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = int((h >> 17) & 3);   // 3 Layer I, 2 Layer II, 1 Layer III
    const int bitRateIndex = int((h >> 12) & 15);
    const int sampleRateIndex = int((h >> 10) & 3);
    // The reserved version, layer and sample rate, the bit rate index 15 and
    // free format (bit rate index 0) make a header the decoder refuses.
    if (version == 1 || layer == 0 || bitRateIndex == 0 || bitRateIndex == 15 || sampleRateIndex == 3)
        return 0;
    if (layer == 3)
        return 384;
    if (layer == 2)
        return 1152;
    return version == 3 ? 1152 : 576;
}

bool isMpegAudio(AVCodecID id)
{
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}

// A check of a packet's content, to recognise it again after a reposition.
uint32_t packetCheck(const AVPacket& packet)
{
    uint32_t h = 2166136261u ^ uint32_t(packet.size);
    for (int i = 0; i < packet.size; ++i)
        h = (h ^ packet.data[i]) * 16777619u;
    return h;
}

// One packet of the stream as the opening scan saw it. Every packet owns the
// frames [startSample, next packet's startSample): what it decodes to goes
// there, cut to that size, and a packet that fails to decode leaves silence.
// So a position means the same frame however the reading got there.
struct PacketEntry
{
    int64_t key;          // byte position, or decoding time stamp where the container cannot seek by bytes
    int64_t startSample;
    uint32_t check;
};
} // namespace

struct FfmpegAudioDecoder::Impl
{
    explicit Impl(juce::InputStream& s) : source(s) {}

    ~Impl()
    {
        swr_free(&resampler);
        av_channel_layout_uninit(&resamplerInLayout);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format != nullptr)
            avformat_close_input(&format);
        if (io != nullptr)
        {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    juce::InputStream& source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVStream* stream = nullptr;

    AVChannelLayout resamplerInLayout{};
    int resamplerInFormat = -1;
    int resamplerInRate = 0;

    bool ok = false;
    bool seekByBytes = true;
    std::vector<PacketEntry> packets;
    int64_t streamBytes = 0;
    int prerollPackets = minPrerollPackets;

    double sampleRate = 0.0;
    int channels = 0;
    int64_t length = 0;
    int bitRate = 0;
    int samplesPerPacket = 0;

    // Output not yet handed out: pendingFrames frames from pendingStart,
    // silence when pendingSilent.
    std::vector<int16_t> pending;
    int64_t pendingStart = 0;
    int pendingFrames = 0;
    bool pendingSilent = false;
    // Decoded output that waits behind a stretch of silence.
    std::vector<int16_t> held;
    int64_t heldStart = 0;
    int heldFrames = 0;
    std::vector<int16_t> converted;

    int64_t decodePos = 0;          // position of the next frame handed out
    bool positionKnown = false;     // false after a reposition until a packet is recognised
    size_t nextPacket = 0;          // index of the next packet sent to the decoder
    size_t repositionIndex = 0;     // the packet the last reposition aimed at
    size_t retreat = 64;            // how far the next fallback reposition goes back
    int unrecognised = 0;           // packets read since the reposition without being recognised
    bool packetWaiting = false;     // `packet` holds one the decoder has not taken yet
    bool drainSent = false;
    bool endOfStream = false;
    bool failed = false;

    bool open(const FfmpegAudioDecoder::Options& options);
    bool selectStream(bool refuseMultipleTracks);
    bool openCodec();
    bool scanPackets(bool decodeEachPacket);
    bool learnOutput();
    int readStreamPacket();
    bool reposition(size_t packetIndex);
    bool seekTo(int64_t sample);
    int recognise(const AVPacket& p) const;
    bool retreatFurther();
    bool decodeMore();
    bool convert(const AVFrame& decoded, int& frames);
    bool read(int16_t* dest, int64_t start, int numFrames);
};

bool FfmpegAudioDecoder::Impl::open(const FfmpegAudioDecoder::Options& options)
{
    quietenLibraryLog();
    // Reads at any position need a stream that can be repositioned.
    if (source.getTotalLength() < 0)
        return false;

    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (ioBuffer == nullptr)
        return false;
    io = avio_alloc_context(ioBuffer, ioBufferSize, 0, &source, readFromStream, nullptr, seekInStream);
    if (io == nullptr)
    {
        av_free(ioBuffer);
        return false;
    }

    format = avformat_alloc_context();
    if (format == nullptr)
        return false;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseNestedOpen;

    AVDictionary* formatOptions = nullptr;
    av_dict_set(&formatOptions, "format_whitelist", allowedDemuxers, 0);
    // Edit lists carry the encoder delay of MP4 files; positions count from
    // the first decoded sample, so every sample of the track is kept.
    av_dict_set(&formatOptions, "ignore_editlist", "1", 0);
    av_dict_set(&formatOptions, "enable_drefs", "0", 0);

    // The file name (when there is one) is only a hint for format probing.
    juce::String hint;
    if (auto* fileStream = dynamic_cast<juce::FileInputStream*>(&source))
        hint = fileStream->getFile().getFileName();

    const int opened = avformat_open_input(&format, hint.toRawUTF8(), nullptr, &formatOptions);
    av_dict_free(&formatOptions);
    if (opened < 0)
    {
        format = nullptr; // freed by avformat_open_input on failure
        return false;
    }
    if (avformat_find_stream_info(format, nullptr) < 0)
        return false;
    if (! selectStream(options.refuseMultipleTracks) || ! openCodec())
        return false;

    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
        return false;

    seekByBytes = (format->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0;

    // MPEG audio and AAC decode every packet to a fixed number of frames, so
    // the demuxer alone tells the length; anything else is decoded once.
    const AVCodecID id = stream->codecpar->codec_id;
    const bool fixedPackets = isMpegAudio(id) || id == AV_CODEC_ID_AAC;
    if (! scanPackets(! fixedPackets) || packets.empty())
        return false;
    if (! learnOutput())
        return false;

    if (id == AV_CODEC_ID_AAC)
    {
        // The scan counted packets; each holds the frames of the first one
        // (1024, or 2048 with spectral band replication).
        for (auto& p : packets)
            p.startSample *= samplesPerPacket;
        length *= samplesPerPacket;
    }
    if (samplesPerPacket <= 0 || length <= 0)
        return false;

    prerollPackets = std::max(minPrerollPackets, (prerollSamples + samplesPerPacket - 1) / samplesPerPacket);
    // The average over the whole stream when the container states no rate,
    // and always for a raw ADTS stream, whose stated rate is only the
    // demuxer's guess from its first frames (10-15 % off on ordinary files).
    int64_t rate = stream->codecpar->bit_rate;
    if (rate <= 0 || std::strcmp(format->iformat->name, "aac") == 0)
        rate = int64_t(double(streamBytes) * 8.0 * sampleRate / double(length));
    bitRate = int(std::clamp<int64_t>(rate, 0, INT32_MAX));
    return reposition(0);
}

bool FfmpegAudioDecoder::Impl::selectStream(bool refuseMultipleTracks)
{
    // Cover art comes as a video stream flagged as an attached picture; it is
    // not a track of the recording.
    std::vector<AVStream*> tracks;
    for (unsigned i = 0; i < format->nb_streams; ++i)
    {
        AVStream* s = format->streams[i];
        if ((s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
            tracks.push_back(s);
    }
    if (tracks.empty() || (refuseMultipleTracks && tracks.size() > 1))
        return false;
    if (tracks.front()->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return false;

    stream = tracks.front();
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i] != stream)
            format->streams[i]->discard = AVDISCARD_ALL;
    return true;
}

bool FfmpegAudioDecoder::Impl::openCodec()
{
    // The fixed-point layer I and II decoders carry their rounding error from
    // one frame into the next for the whole stream, so a decoder restarted
    // before a wanted packet would give samples one step off the sequential
    // pass. The floating-point ones keep no such state (and are the default
    // for layer III).
    const AVCodecID id = stream->codecpar->codec_id;
    const AVCodec* decoder = id == AV_CODEC_ID_MP1   ? avcodec_find_decoder_by_name("mp1float")
                             : id == AV_CODEC_ID_MP2 ? avcodec_find_decoder_by_name("mp2float")
                                                     : nullptr;
    if (decoder == nullptr || decoder->id != id)
        decoder = avcodec_find_decoder(id);
    if (decoder == nullptr || decoder->type != AVMEDIA_TYPE_AUDIO)
        return false;
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr || avcodec_parameters_to_context(codec, stream->codecpar) < 0)
        return false;
    codec->pkt_timebase = stream->time_base;
    // Encoder delay and padding stay in the output (see the header).
    codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    codec->thread_count = 1;
    return avcodec_open2(codec, decoder, nullptr) >= 0;
}

int FfmpegAudioDecoder::Impl::readStreamPacket()
{
    for (;;)
    {
        const int r = av_read_frame(format, packet);
        if (r < 0)
            return r;
        if (packet->stream_index == stream->index)
            return 0;
        av_packet_unref(packet);
    }
}

bool FfmpegAudioDecoder::Impl::scanPackets(bool decodeEachPacket)
{
    const AVCodecID id = stream->codecpar->codec_id;
    int64_t lastKey = INT64_MIN;
    std::vector<int64_t> sizes;

    auto countDecoded = [&] {
        while (avcodec_receive_frame(codec, frame) == 0)
        {
            // The frame carries the index of its packet in its time stamp.
            const int64_t index = frame->pts;
            if (index >= 0 && index < int64_t(sizes.size()))
                sizes[size_t(index)] += frame->nb_samples;
            av_frame_unref(frame);
        }
    };

    while (readStreamPacket() >= 0)
    {
        const int64_t key = seekByBytes ? packet->pos : packet->dts;
        if (key == AV_NOPTS_VALUE || key < 0 || key <= lastKey)
        {
            // Without a strictly increasing key a packet could not be found
            // again after a reposition; fall back to time stamps once.
            if (seekByBytes && packet->dts != AV_NOPTS_VALUE && packets.empty())
            {
                seekByBytes = false;
                av_packet_unref(packet);
                if (avformat_seek_file(format, stream->index, INT64_MIN, 0, INT64_MAX, 0) < 0)
                    return false;
                lastKey = INT64_MIN;
                continue;
            }
            av_packet_unref(packet);
            return false;
        }
        lastKey = key;
        packets.push_back({ key, 0, packetCheck(*packet) });
        streamBytes += packet->size;

        if (decodeEachPacket)
        {
            sizes.push_back(0);
            packet->pts = packet->dts = int64_t(sizes.size() - 1);
            avcodec_send_packet(codec, packet);
            countDecoded();
        }
        else if (isMpegAudio(id))
        {
            sizes.push_back(mpegAudioFrameSamples(*packet));
        }
        else
        {
            sizes.push_back(1); // in packets; scaled by the frames per packet once known
        }
        av_packet_unref(packet);
    }
    if (decodeEachPacket)
    {
        avcodec_send_packet(codec, nullptr);
        countDecoded();
    }

    int64_t total = 0;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        packets[i].startSample = total;
        total += sizes[i];
    }
    length = total;
    return true;
}

// Decodes from the first packet until a frame comes out: it fixes the output
// (its rate; one channel for mono, two for anything else) and the frames per
// packet.
bool FfmpegAudioDecoder::Impl::learnOutput()
{
    if (! reposition(0))
        return false;
    for (;;)
    {
        const int received = avcodec_receive_frame(codec, frame);
        if (received == 0)
        {
            if (frame->nb_samples > 0 && frame->sample_rate > 0)
            {
                sampleRate = frame->sample_rate;
                channels = frame->ch_layout.nb_channels <= 1 ? 1 : 2;
                samplesPerPacket = frame->nb_samples;
                av_frame_unref(frame);
                return true;
            }
            av_frame_unref(frame);
            continue;
        }
        if (received == AVERROR_EOF)
            return false;
        if (readStreamPacket() < 0)
        {
            if (avcodec_send_packet(codec, nullptr) < 0)
                return false;
            continue;
        }
        avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
    }
}

bool FfmpegAudioDecoder::Impl::reposition(size_t packetIndex)
{
    const PacketEntry& target = packets[packetIndex];
    int r;
    if (seekByBytes)
        r = av_seek_frame(format, stream->index, target.key, AVSEEK_FLAG_BYTE);
    else
        r = av_seek_frame(format, stream->index, target.key, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    if (r < 0)
        return false;

    if (packetIndex == 0)
    {
        // A flushed decoder keeps a little state of the last frame (the AAC
        // window shape); from the very start it must be a fresh one, as in a
        // sequential pass.
        avcodec_free_context(&codec);
        if (! openCodec())
            return false;
    }
    else
    {
        avcodec_flush_buffers(codec);
    }
    swr_free(&resampler); // rebuilt for the next frame
    resamplerInFormat = -1;
    pendingFrames = 0;
    heldFrames = 0;
    positionKnown = false;
    repositionIndex = packetIndex;
    unrecognised = 0;
    packetWaiting = false;
    drainSent = false;
    endOfStream = false;
    return true;
}

bool FfmpegAudioDecoder::Impl::seekTo(int64_t sample)
{
    auto after = std::upper_bound(packets.begin(), packets.end(), sample,
                                  [](int64_t s, const PacketEntry& p) { return s < p.startSample; });
    size_t index = after == packets.begin() ? 0 : size_t(after - packets.begin()) - 1;
    index = index > size_t(prerollPackets) ? index - size_t(prerollPackets) : 0;
    retreat = 64;
    return reposition(index);
}

// The index of the packet just read after a reposition, or -1 when no packet
// of the scan has both its key and its content. Behind a damaged stretch the
// demuxer, having resynchronised, cuts the stream and reports positions
// differently from a read that starts in clean data, so packets there are
// not recognised.
int FfmpegAudioDecoder::Impl::recognise(const AVPacket& p) const
{
    const int64_t key = seekByBytes ? p.pos : p.dts;
    auto it = std::lower_bound(packets.begin(), packets.end(), key,
                               [](const PacketEntry& e, int64_t k) { return e.key < k; });
    if (it != packets.end() && it->key == key && it->check == packetCheck(p))
        return int(it - packets.begin());
    return -1;
}

// No packet after the reposition was recognised: start further back (in the
// end from the first packet), from where a sequential read cuts the stream
// as the scan did.
bool FfmpegAudioDecoder::Impl::retreatFurther()
{
    if (repositionIndex == 0)
        return false;
    const size_t index = repositionIndex > retreat ? repositionIndex - retreat : 0;
    retreat *= 4;
    return reposition(index);
}

bool FfmpegAudioDecoder::Impl::convert(const AVFrame& decoded, int& frames)
{
    AVChannelLayout inLayout{};
    if (decoded.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoded.ch_layout.nb_channels <= 0)
        av_channel_layout_default(&inLayout, std::max(1, decoded.ch_layout.nb_channels));
    else if (av_channel_layout_copy(&inLayout, &decoded.ch_layout) < 0)
        return false;

    if (resampler == nullptr || resamplerInFormat != decoded.format || resamplerInRate != decoded.sample_rate
        || av_channel_layout_compare(&resamplerInLayout, &inLayout) != 0)
    {
        swr_free(&resampler);
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, channels);
        const int r = swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_S16, int(sampleRate), &inLayout,
                                          AVSampleFormat(decoded.format), decoded.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (r < 0 || swr_init(resampler) < 0)
        {
            av_channel_layout_uninit(&inLayout);
            swr_free(&resampler);
            return false;
        }
        av_channel_layout_uninit(&resamplerInLayout);
        resamplerInLayout = inLayout;
        resamplerInFormat = decoded.format;
        resamplerInRate = decoded.sample_rate;
    }
    else
    {
        av_channel_layout_uninit(&inLayout);
    }

    const int room = swr_get_out_samples(resampler, decoded.nb_samples);
    if (room < 0)
        return false;
    converted.resize(size_t(room) * size_t(channels));
    auto* out = reinterpret_cast<uint8_t*>(converted.data());
    frames = swr_convert(resampler, &out, room, const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
    return frames >= 0;
}

// Produces the next block of output from decodePos on, into `pending`: true
// with some frames, false at the end of the stream (endOfStream) or when the
// stream cannot be read (failed). Packets that fail to decode are passed
// over, as the command-line tool does; their frames stay silent.
bool FfmpegAudioDecoder::Impl::decodeMore()
{
    pendingFrames = 0;
    if (heldFrames > 0)
    {
        pendingStart = decodePos;
        pendingSilent = decodePos < heldStart;
        if (pendingSilent)
        {
            // Silence for packets that gave nothing, in bounded blocks.
            pendingFrames = int(std::min<int64_t>(heldStart - decodePos, maxSilentBlock));
        }
        else
        {
            std::swap(pending, held);
            pendingFrames = heldFrames;
            heldFrames = 0;
        }
        decodePos += pendingFrames;
        return true;
    }

    for (;;)
    {
        const int received = avcodec_receive_frame(codec, frame);
        if (received == 0)
        {
            const int64_t index = frame->pts;
            int64_t slotStart = decodePos, slotEnd = decodePos + frame->nb_samples;
            if (index >= 0 && index < int64_t(packets.size()))
            {
                slotStart = packets[size_t(index)].startSample;
                slotEnd = size_t(index) + 1 < packets.size() ? packets[size_t(index) + 1].startSample : length;
            }
            int produced = 0;
            const bool decodedSome = frame->nb_samples > 0;
            const bool convertedOk = decodedSome && convert(*frame, produced);
            av_frame_unref(frame);
            if (decodedSome && ! convertedOk)
            {
                failed = true;
                return false;
            }
            // Keep what falls inside the packet's frames and after what was
            // already handed out.
            const int64_t from = std::max(slotStart, decodePos);
            const int64_t to = std::min(slotStart + produced, slotEnd);
            if (to <= from)
                continue;
            const size_t skip = size_t(from - slotStart) * size_t(channels);
            const size_t count = size_t(to - from) * size_t(channels);
            if (from > decodePos)
            {
                // A packet before this one gave nothing: its frames are
                // silent, and this output waits behind them.
                held.assign(converted.begin() + ptrdiff_t(skip), converted.begin() + ptrdiff_t(skip + count));
                heldStart = from;
                heldFrames = int(to - from);
                return decodeMore();
            }
            pending.assign(converted.begin() + ptrdiff_t(skip), converted.begin() + ptrdiff_t(skip + count));
            pendingStart = decodePos;
            pendingFrames = int(to - from);
            pendingSilent = false;
            decodePos += pendingFrames;
            return true;
        }
        if (received == AVERROR_EOF)
        {
            endOfStream = true;
            return false;
        }
        // Otherwise the decoder wants input (EAGAIN), or a frame failed to
        // decode and the next packet follows.
        if (drainSent)
        {
            endOfStream = true;
            return false;
        }
        if (! packetWaiting)
        {
            if (readStreamPacket() < 0)
            {
                if (! positionKnown)
                {
                    if (retreatFurther())
                        continue;
                    failed = true;
                    return false;
                }
                avcodec_send_packet(codec, nullptr);
                drainSent = true;
                continue;
            }
            if (! positionKnown)
            {
                const int index = recognise(*packet);
                if (index < 0)
                {
                    av_packet_unref(packet);
                    if (++unrecognised > prerollPackets + 32 && ! retreatFurther())
                    {
                        failed = true;
                        return false;
                    }
                    continue;
                }
                nextPacket = size_t(index);
                decodePos = packets[nextPacket].startSample;
                positionKnown = true;
            }
            // The packet's index rides through the decoder in its time stamp.
            packet->pts = packet->dts = nextPacket < packets.size() ? int64_t(nextPacket) : AV_NOPTS_VALUE;
            ++nextPacket;
            packetWaiting = true;
        }
        const int sent = avcodec_send_packet(codec, packet);
        if (sent == AVERROR(EAGAIN))
            continue; // the decoder has output to give first
        av_packet_unref(packet);
        packetWaiting = false;
    }
}

bool FfmpegAudioDecoder::Impl::read(int16_t* dest, int64_t start, int numFrames)
{
    if (! ok || numFrames < 0)
        return false;
    const size_t frameBytes = sizeof(int16_t) * size_t(channels);
    const int64_t forwardLimit = int64_t(prerollPackets + 1) * samplesPerPacket;
    bool justSought = false;

    auto silence = [&](int count) {
        std::memset(dest, 0, frameBytes * size_t(count));
        dest += size_t(count) * size_t(channels);
        start += count;
        numFrames -= count;
    };

    while (numFrames > 0)
    {
        if (start < 0 || start >= length)
        {
            // Before the start (callers normally never ask) or past the end.
            silence(start < 0 ? int(std::min<int64_t>(numFrames, -start)) : numFrames);
            continue;
        }
        if (positionKnown && pendingFrames > 0 && start >= pendingStart && start < pendingStart + pendingFrames)
        {
            const int offset = int(start - pendingStart);
            const int count = std::min(numFrames, pendingFrames - offset);
            if (pendingSilent)
                std::memset(dest, 0, frameBytes * size_t(count));
            else
                std::memcpy(dest, pending.data() + size_t(offset) * size_t(channels), frameBytes * size_t(count));
            dest += size_t(count) * size_t(channels);
            start += count;
            numFrames -= count;
            justSought = false;
            continue;
        }
        if (positionKnown && endOfStream && start >= decodePos)
        {
            // The decoder gave out before the scan's count (a damaged end):
            // the rest up to the length is silence.
            silence(int(std::min<int64_t>(numFrames, length - start)));
            continue;
        }

        // Decoding on beats a reposition for a short way forward, and after a
        // reposition (which may have had to go back further than asked).
        const bool decodeOn = ! positionKnown
                              || (start >= decodePos && (justSought || start - decodePos <= forwardLimit));
        if (! decodeOn)
        {
            // A reposition always lands before the wanted frame; landing
            // after it twice in a row means the stream does not read as
            // it did when it was scanned.
            if (justSought || ! seekTo(start))
                return false;
            justSought = true;
        }
        if (! decodeMore() && failed)
            return false;
    }
    return true;
}

FfmpegAudioDecoder::FfmpegAudioDecoder(juce::InputStream& source, Options options)
    : impl(std::make_unique<Impl>(source))
{
    impl->ok = impl->open(options);
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() = default;

bool FfmpegAudioDecoder::isOpen() const noexcept { return impl->ok; }
double FfmpegAudioDecoder::getSampleRate() const noexcept { return impl->ok ? impl->sampleRate : 0.0; }
int FfmpegAudioDecoder::getNumChannels() const noexcept { return impl->ok ? impl->channels : 0; }
int64_t FfmpegAudioDecoder::getLengthInSamples() const noexcept { return impl->ok ? impl->length : 0; }
int FfmpegAudioDecoder::getBitRate() const noexcept { return impl->ok ? impl->bitRate : 0; }
int FfmpegAudioDecoder::getSamplesPerPacket() const noexcept { return impl->ok ? impl->samplesPerPacket : 0; }

bool FfmpegAudioDecoder::read(int16_t* dest, int64_t startSample, int numFrames)
{
    return impl->read(dest, startSample, numFrames);
}

bool isFfmpegDecoderAvailable()
{
    return av_find_input_format("mov") != nullptr && av_find_input_format("mp3") != nullptr
           && av_find_input_format("aac") != nullptr && avcodec_find_decoder(AV_CODEC_ID_AAC) != nullptr
           && avcodec_find_decoder(AV_CODEC_ID_MP3) != nullptr;
}
} // namespace ordane::platform
