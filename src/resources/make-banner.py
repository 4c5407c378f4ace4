#!/usr/bin/env python3
"""Draws the PIN dialog's banner: 350 x 57 pixels, 8-bit RGBA, a calm blue gradient with two soft
waves. Deterministic, standard library only. Usage: make-banner.py OUTPUT.png"""
import math
import sys

from picture import mix, write

WIDTH, HEIGHT = 350, 57
TOP = (226, 238, 250)     # pale sky
BOTTOM = (178, 206, 236)  # soft blue
WAVES = [  # (base line, amplitude, wave length, phase, colour, opacity)
    (36.0, 5.0, 210.0, 0.0, (255, 255, 255), 0.55),
    (44.0, 4.0, 150.0, 1.7, (140, 180, 225), 0.45),
]


def pixel(x, y):
    colour = mix(TOP, BOTTOM, y / (HEIGHT - 1))
    for base, amplitude, length, phase, tint, opacity in WAVES:
        edge = base + amplitude * math.sin(2 * math.pi * x / length + phase)
        # Below the wave's edge the tint shows, faded in over one pixel for a smooth line.
        cover = min(max(y - edge + 0.5, 0.0), 1.0) * opacity
        colour = mix(colour, tint, cover)
    return colour + (255,)


if __name__ == "__main__":
    write(sys.argv[1], WIDTH, HEIGHT, pixel)
