// Scores doubled-back video against the frames that were removed from it:
//   tween_score REFERENCE CANDIDATE PAIRS
// Both are decoded to BGR the same way. Frame 2k + 1 of CANDIDATE (k < PAIRS)
// is compared with frame 2k + 1 of REFERENCE: PSNR over the three channels
// (per frame, then averaged; identical frames count as 100 dB) and SSIM on
// luma (BT.601 weights, 11x11 Gaussian window of sigma 1.5). The even frames
// are scored too, as a check that both videos line up. TWEEN_SCORE_FRAMES=1
// prints every in-between frame's PSNR as well.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

namespace {

double psnr(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    d.convertTo(d, CV_64F);
    const cv::Scalar s = cv::sum(d.mul(d));
    const double mse = (s[0] + s[1] + s[2]) / (3.0 * a.total());
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double ssim_luma(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat ya, yb;
    cv::cvtColor(a, ya, cv::COLOR_BGR2GRAY);
    cv::cvtColor(b, yb, cv::COLOR_BGR2GRAY);
    ya.convertTo(ya, CV_64F);
    yb.convertTo(yb, CV_64F);
    const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
    const auto blur = [](const cv::Mat& m) {
        cv::Mat o;
        cv::GaussianBlur(m, o, cv::Size(11, 11), 1.5);
        return o;
    };
    const cv::Mat ma = blur(ya), mb = blur(yb);
    const cv::Mat saa = blur(ya.mul(ya)) - ma.mul(ma);
    const cv::Mat sbb = blur(yb.mul(yb)) - mb.mul(mb);
    const cv::Mat sab = blur(ya.mul(yb)) - ma.mul(mb);
    cv::Mat num = (2 * ma.mul(mb) + c1).mul(2 * sab + c2);
    cv::Mat den = (ma.mul(ma) + mb.mul(mb) + c1).mul(saa + sbb + c2);
    cv::Mat q;
    cv::divide(num, den, q);
    return cv::mean(q)[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tween_score REFERENCE CANDIDATE PAIRS\n");
        return 2;
    }
    cv::VideoCapture ref(argv[1], cv::CAP_FFMPEG), cand(argv[2], cv::CAP_FFMPEG);
    if (!ref.isOpened() || !cand.isOpened()) {
        std::fprintf(stderr, "tween_score: cannot open %s\n", ref.isOpened() ? argv[2] : argv[1]);
        return 1;
    }
    const int pairs = std::atoi(argv[3]);
    const bool per_frame = std::getenv("TWEEN_SCORE_FRAMES") != nullptr;
    double p_odd = 0, s_odd = 0, p_even = 0;
    int n_odd = 0, n_even = 0;
    cv::Mat r, c;
    for (int i = 0; i <= 2 * pairs; ++i) {
        if (!ref.read(r) || !cand.read(c)) break;
        if (r.size() != c.size()) {
            std::fprintf(stderr, "tween_score: frame %d is %dx%d, not %dx%d\n", i, c.cols, c.rows,
                         r.cols, r.rows);
            return 1;
        }
        if (i % 2) {
            if (per_frame)
                std::printf("frame %d psnr %.2f ssim %.4f\n", i, psnr(r, c), ssim_luma(r, c));
            p_odd += psnr(r, c);
            s_odd += ssim_luma(r, c);
            ++n_odd;
        } else {
            p_even += psnr(r, c);
            ++n_even;
        }
    }
    if (n_odd < pairs) {
        std::fprintf(stderr, "tween_score: %s has %d in-between frames, not %d\n", argv[2], n_odd,
                     pairs);
        return 1;
    }
    std::printf("psnr %.2f ssim %.4f kept %.2f frames %d\n", p_odd / n_odd, s_odd / n_odd,
                p_even / n_even, n_odd);
    return 0;
}
