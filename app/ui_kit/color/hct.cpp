/*
 * Converts between 8-bit ARGB and hue, chroma and tone. Hue and chroma come from the CAM16 colour
 * model, tone is L* computed from luminance, and both directions share the viewing conditions held
 * by vc(). Going back to ARGB has no direct formula here, so solveToArgb searches: an inner
 * bisection finds the lightness that gives the wanted luminance, an outer one lowers chroma until
 * the colour fits sRGB. An Hct then measures the resulting ARGB, so it reports what was reached,
 * not what was asked for.
 */
#include "app/ui_kit/color/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tarvolen::color {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::array<double, 3> kWhitePoint{95.047, 100.0, 108.883};

// The middle row gives Y and is reused by luminance. Its weights add up to 1, so white, with
// channels of 100, has Y = 100.
constexpr double kSrgbToXyz[3][3] = {{0.41233895, 0.35762064, 0.18051042},
                                     {0.2126, 0.7152, 0.0722},
                                     {0.01932141, 0.11916382, 0.95034478}};
constexpr double kXyzToSrgb[3][3] = {{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                                     {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                                     {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}};

// Cube root with a straight piece near zero. labInvf undoes it and must keep the same two
// constants, or tone would not survive a round trip.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double labInvf(double ft) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// Linear channel on 0..100 from an 8-bit channel, and back.
double linearized(int channel) {
  const double n = channel / 255.0;
  // Channel 128 gives about 21.6, and delinearized turns that back into 128.
  return n <= 0.040449936 ? n / 12.92 * 100 : std::pow((n + 0.055) / 1.055, 2.4) * 100;
}
int delinearized(double linear) {
  const double n = linear / 100;
  const double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
  // The clamp absorbs values slightly outside the range, which inGamut lets through.
  return std::clamp(static_cast<int>(std::lround(d * 255)), 0, 255);
}

Argb argbFromLinear(const std::array<double, 3>& rgb) {
  return 0xFF000000u | (Argb(delinearized(rgb[0])) << 16) | (Argb(delinearized(rgb[1])) << 8) |
         Argb(delinearized(rgb[2]));
}

double signum(double v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// makeDefault fills these by position, so the order of the fields and of its return list must
// match.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  std::array<double, 3> rgbD;
};

ViewingConditions makeDefault() {
  // L* 50 has Y of about 18.4, which makes this about 11.7.
  const double adaptingLuminance = 200.0 / kPi * yFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0;
  const double surround = 2.0;
  const auto& xyz = kWhitePoint;
  const double rW = xyz[0] * 0.401288 + xyz[1] * 0.650173 + xyz[2] * -0.051461;
  const double gW = xyz[0] * -0.250268 + xyz[1] * 1.204414 + xyz[2] * 0.045854;
  const double bW = xyz[0] * -0.002079 + xyz[1] * 0.048952 + xyz[2] * 0.953127;
  const double f = 0.8 + surround / 10.0;
  // With surround at 2, f is 1 and c comes out as 0.69.
  const double c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0) : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  d = std::clamp(d, 0.0, 1.0);
  // Mixes full scaling of the white to 100 with no scaling, in the proportion d, here about 0.85.
  const std::array<double, 3> rgbD{d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d,
                                   d * (100.0 / bW) + 1.0 - d};
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  const double n = yFromLstar(backgroundLstar) / kWhitePoint[1];
  const double z = 1.48 + std::sqrt(n);
  const double nbb = 0.725 / std::pow(n, 0.2);
  const std::array<double, 3> factors{std::pow(fl * rgbD[0] * rW / 100.0, 0.42),
                                      std::pow(fl * rgbD[1] * gW / 100.0, 0.42),
                                      std::pow(fl * rgbD[2] * bW / 100.0, 0.42)};
  std::array<double, 3> rgbA{};
  for (int i = 0; i < 3; ++i) rgbA[i] = 400.0 * factors[i] / (factors[i] + 27.13);
  const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgbD};
}

const ViewingConditions& vc() {
  // Built on the first call and then shared; the initialisation of a local static is thread-safe.
  static const ViewingConditions conditions = makeDefault();
  return conditions;
}

// CAM16 (J, chroma, hue) back to linear sRGB on 0..100 (may lie outside the gamut).
std::array<double, 3> linearFromCam(double j, double chroma, double hue) {
  const ViewingConditions& v = vc();
  // A j of 0 would divide by zero; black and greys get 0, which makes t, a and b zero below.
  const double alpha = (chroma == 0 || j == 0) ? 0 : chroma / std::sqrt(j / 100.0);
  // Inverts the alpha formula in Cam16::fromArgb; a change to one needs the same change in the
  // other.
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * kPi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = v.aw * std::pow(j / 100.0, 1.0 / v.c / v.z);
  const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  const double p2 = ac / v.nbb;
  const double hSin = std::sin(hRad);
  const double hCos = std::cos(hRad);
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos;
  const double b = gamma * hSin;
  const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
  const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
  const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
  auto unadapt = [&](double x) {
    // The response levels off at 400. Beyond that the quotient is negative, and the max stops pow
    // from turning it into NaN.
    const double base = std::max(0.0, 27.13 * std::abs(x) / (400.0 - std::abs(x)));
    return signum(x) * (100.0 / v.fl) * std::pow(base, 1.0 / 0.42);
  };
  // Dividing by rgbD undoes the white adaptation applied in Cam16::fromArgb.
  const double rF = unadapt(rA) / v.rgbD[0];
  const double gF = unadapt(gA) / v.rgbD[1];
  const double bF = unadapt(bA) / v.rgbD[2];
  const double x = 1.86206786 * rF - 1.01125463 * gF + 0.14918677 * bF;
  const double y = 0.38752654 * rF + 0.62144744 * gF - 0.00897398 * bF;
  const double z = -0.01584150 * rF - 0.03412294 * gF + 1.04996444 * bF;
  std::array<double, 3> rgb{};
  for (int i = 0; i < 3; ++i) rgb[i] = kXyzToSrgb[i][0] * x + kXyzToSrgb[i][1] * y + kXyzToSrgb[i][2] * z;
  return rgb;
}

double luminance(const std::array<double, 3>& rgb) {
  return kSrgbToXyz[1][0] * rgb[0] + kSrgbToXyz[1][1] * rgb[1] + kSrgbToXyz[1][2] * rgb[2];
}

// The J at which (hue, chroma) has luminance `y`; Y grows with J for a fixed hue and chroma.
std::array<double, 3> linearAtLuminance(double hue, double chroma, double y) {
  double lo = 0.0;
  double hi = 150.0;
  std::array<double, 3> rgb{};
  // 48 halvings shrink the range of 150 to below 1e-12.
  for (int i = 0; i < 48; ++i) {
    const double mid = (lo + hi) / 2;
    rgb = linearFromCam(mid, chroma, hue);
    if (luminance(rgb) < y) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return linearFromCam((lo + hi) / 2, chroma, hue);
}

bool inGamut(const std::array<double, 3>& rgb) {
  constexpr double kSlack = 1e-4;
  // Non-finite channels, which extreme inputs to linearFromCam can produce, count as outside. The
  // slack allows for rounding at the edges, so pure white or a full primary is not rejected.
  return std::ranges::all_of(rgb, [](double c) { return std::isfinite(c) && c >= -kSlack && c <= 100.0 + kSlack; });
}

Argb greyFromLstar(double lstar) {
  const double y = yFromLstar(lstar);
  // Y can be used directly as the linear channel value because equal channels have a luminance
  // equal to that value.
  const int c = delinearized(y);
  return 0xFF000000u | (Argb(c) << 16) | (Argb(c) << 8) | Argb(c);
}

}  // namespace

// L* 50 gives 100 × (66 / 116)³, about 18.4; lstarFromY is the inverse.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return 116.0 * labF(y / 100.0) - 16.0; }

double lstarFromArgb(Argb argb) {
  const double y = luminance({linearized(int((argb >> 16) & 0xFF)), linearized(int((argb >> 8) & 0xFF)),
                              linearized(int(argb & 0xFF))});
  return lstarFromY(y);
}

Cam16 Cam16::fromArgb(Argb argb) {
  const ViewingConditions& v = vc();
  const double r = linearized(int((argb >> 16) & 0xFF));
  const double g = linearized(int((argb >> 8) & 0xFF));
  const double b = linearized(int(argb & 0xFF));
  const double x = kSrgbToXyz[0][0] * r + kSrgbToXyz[0][1] * g + kSrgbToXyz[0][2] * b;
  const double y = kSrgbToXyz[1][0] * r + kSrgbToXyz[1][1] * g + kSrgbToXyz[1][2] * b;
  const double z = kSrgbToXyz[2][0] * r + kSrgbToXyz[2][1] * g + kSrgbToXyz[2][2] * b;
  const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
  const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
  const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
  auto adapt = [&](double c, double d) {
    const double cd = d * c;
    // The power is taken of the absolute value, since a fractional power of a negative number is
    // NaN; the sign is put back afterwards.
    const double af = std::pow(v.fl * std::abs(cd) / 100.0, 0.42);
    return signum(cd) * 400.0 * af / (af + 27.13);
  };
  const double rA = adapt(rC, v.rgbD[0]);
  const double gA = adapt(gC, v.rgbD[1]);
  const double bA = adapt(bC, v.rgbD[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double bb = (rA + gA - 2.0 * bA) / 9.0;
  const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
  const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
  double hue = std::atan2(bb, a) * 180.0 / kPi;
  if (hue < 0) hue += 360.0;
  // Adding 360 to a tiny negative hue can round to exactly 360, which must wrap to keep the hue
  // below 360.
  if (hue >= 360.0) hue -= 360.0;
  const double ac = p2 * v.nbb;
  // For white, ac comes close to aw, so j is about 100.
  const double j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * v.nc * v.ncb;
  // The 0.305 keeps the divisor above zero for black, where u is 0 and chroma comes out as 0.
  const double t = p1 * std::hypot(a, bb) / (u + 0.305);
  const double alpha = std::pow(1.64 - std::pow(0.29, v.n), 0.73) * std::pow(t, 0.9);
  Cam16 cam;
  cam.hue = hue;
  cam.j = j;
  cam.chroma = alpha * std::sqrt(j / 100.0);
  return cam;
}

Argb solveToArgb(double hue, double chroma, double tone) {
  // Non-finite input gives opaque black.
  if (!std::isfinite(hue) || !std::isfinite(chroma) || !std::isfinite(tone)) return 0xFF000000u;
  hue = std::fmod(hue, 360.0);
  if (hue < 0) hue += 360.0;
  // Without chroma the hue has no effect, and at the ends of the tone scale just black or white
  // remains, so the search is skipped. A tone of 120 is clamped to 100 and gives white.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return greyFromLstar(std::clamp(tone, 0.0, 100.0));
  const double y = yFromLstar(tone);
  auto exact = linearAtLuminance(hue, chroma, y);
  if (inGamut(exact)) return argbFromLinear(exact);
  // Too colourful for sRGB at this tone: the highest chroma that fits.
  double lo = 0.0;
  double hi = chroma;
  // The grey of this tone is the fallback if no trial below fits.
  std::array<double, 3> best = linearAtLuminance(hue, 0.0, y);
  // lo holds a chroma that fits and hi one that does not. Hue and luminance stay fixed, so the
  // colour loses chroma without becoming lighter or darker. From a chroma of 100, 24 halvings
  // leave a range of about 0.000006.
  for (int i = 0; i < 24; ++i) {
    const double mid = (lo + hi) / 2;
    auto rgb = linearAtLuminance(hue, mid, y);
    if (inGamut(rgb)) {
      lo = mid;
      best = rgb;
    } else {
      hi = mid;
    }
  }
  return argbFromLinear(best);
}

// Alpha is forced to opaque before measuring, so a translucent input is not returned with its own
// alpha.
Hct::Hct(Argb argb) : argb_(argb | 0xFF000000u) {
  const Cam16 cam = Cam16::fromArgb(argb_);
  hue_ = cam.hue;
  chroma_ = cam.chroma;
  tone_ = lstarFromArgb(argb_);
}

Hct Hct::fromArgb(Argb argb) { return Hct(argb); }

// Asking for more chroma than sRGB holds gives an Hct with the reduced chroma; rounding to 8 bits
// can also shift the three values slightly.
Hct Hct::from(double hue, double chroma, double tone) { return Hct(solveToArgb(hue, chroma, tone)); }

}  // namespace tarvolen::color
