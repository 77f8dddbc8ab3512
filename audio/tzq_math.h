#pragma once

// x to the power y for positive x, as exp(ln(x) * y).
double RealPower(double aX, double aY);
// Decibels of amplitude to a linear factor: 20 dB is 10.
double DbToLinear(double aDb);
