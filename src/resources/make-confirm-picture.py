#!/usr/bin/env python3
"""Draws the confirmation window's picture: 293 x 226 pixels, 8-bit RGBA, the picture area of the
window at its font. A token lies on a pale sky that fades to the white of the prompt below; a
finger touches its button, and soft rings spread from the touch. Deterministic, standard library
only. Usage: make-confirm-picture.py OUTPUT.png"""
import math
import sys

from picture import mix, write

WIDTH, HEIGHT = 293, 226
SKY = (226, 238, 250)  # the PIN dialog banner's pale sky
WHITE = (255, 255, 255)

BODY = (92, 122, 158)         # slate blue
BODY_LIGHT = (124, 154, 188)  # the body's upper half catches the light
CONNECTOR = (206, 212, 220)
CONNECTOR_HOLE = (150, 158, 170)
BUTTON = (236, 242, 247)
BUTTON_RING = (104, 186, 176)  # soft teal: the button's glow and the rings of the touch
SKIN = (238, 203, 178)
SKIN_SHADE = (214, 174, 150)
NAIL = (247, 226, 214)
SHADOW = (70, 90, 120)

# The token lies level, its connector to the left; the finger comes down from the upper right.
TOKEN_Y = 130.0
BODY_LEFT, BODY_RIGHT = 78.0, 260.0
BODY_CENTRE, BODY_HALF_WIDTH = (BODY_LEFT + BODY_RIGHT) / 2, (BODY_RIGHT - BODY_LEFT) / 2
BODY_HALF_HEIGHT, BODY_RADIUS = 31.0, 24.0
CONNECTOR_CENTRE, CONNECTOR_HALF_WIDTH, CONNECTOR_HALF_HEIGHT = BODY_LEFT - 22.0, 26.0, 17.0
BUTTON_X, BUTTON_RADIUS = 178.0, 17.0
FINGER_TIP = (182.0, 120.0)
FINGER_ANGLE = math.radians(28.0)  # leaning right of the vertical
FINGER_RADIUS = 19.0


def cover(distance, softness=1.0):
    """How much of a pixel a shape covers, from the pixel's signed distance to its edge."""
    return min(max(0.5 - distance / softness, 0.0), 1.0)


# The shapes, as the signed distance from a point to their edge: negative inside.
def rounded_box(x, y, cx, cy, half_w, half_h, radius):
    qx = abs(x - cx) - half_w + radius
    qy = abs(y - cy) - half_h + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def capsule(x, y, ax, ay, bx, by, radius):
    """A segment from a to b, thickened by radius."""
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = min(max((px * dx + py * dy) / (dx * dx + dy * dy), 0.0), 1.0)
    return math.hypot(px - dx * t, py - dy * t) - radius


# The finger's axis, from the tip up and out of the picture, and the way across it to its lit side.
AXIS = (math.sin(FINGER_ANGLE), -math.cos(FINGER_ANGLE))
ACROSS = (-AXIS[1], AXIS[0])


def along(distance, side=0.0):
    """The point distance up the finger from its tip and side across it."""
    return (FINGER_TIP[0] + AXIS[0] * distance + ACROSS[0] * side,
            FINGER_TIP[1] + AXIS[1] * distance + ACROSS[1] * side)


FINGER_BASE = along(260.0)
NAIL_FROM, NAIL_TO = along(-4.0), along(16.0)
CREASES = [(along(96.0, -9.0), along(96.0, 9.0)), (along(103.0, -7.0), along(103.0, 7.0))]


def pixel(x, y):
    x, y = x + 0.5, y + 0.5  # the pixel's centre
    colour = mix(SKY, WHITE, min(y / (HEIGHT - 1), 1.0) ** 1.5)

    # A soft shadow under the token.
    shadow = rounded_box(x, y, BODY_CENTRE + 4.0, TOKEN_Y + 9.0, BODY_HALF_WIDTH, BODY_HALF_HEIGHT,
                         BODY_RADIUS)
    colour = mix(colour, SHADOW, cover(shadow, 14.0) * 0.22)

    # The rings of the touch, behind the token so that they read as spreading over the sky.
    for radius, opacity in ((52.0, 0.55), (70.0, 0.35), (88.0, 0.18)):
        ring = abs(circle(x, y, BUTTON_X, TOKEN_Y, radius)) - 1.6
        colour = mix(colour, BUTTON_RING, cover(ring) * opacity)

    # The USB connector with its two holes.
    connector = rounded_box(x, y, CONNECTOR_CENTRE, TOKEN_Y, CONNECTOR_HALF_WIDTH, CONNECTOR_HALF_HEIGHT, 3.0)
    colour = mix(colour, CONNECTOR, cover(connector))
    for hole_x in (CONNECTOR_CENTRE - 10.0, CONNECTOR_CENTRE + 6.0):
        colour = mix(colour, CONNECTOR_HOLE, cover(rounded_box(x, y, hole_x, TOKEN_Y - 6.0, 4.0, 3.0, 1.0)))

    # The body, lighter above its middle, with a hole for a key ring at its right end.
    body = rounded_box(x, y, BODY_CENTRE, TOKEN_Y, BODY_HALF_WIDTH, BODY_HALF_HEIGHT, BODY_RADIUS)
    light = min(max((TOKEN_Y - y) / BODY_HALF_HEIGHT, 0.0), 1.0)
    colour = mix(colour, mix(BODY, BODY_LIGHT, light), cover(body))
    colour = mix(colour, mix(SKY, WHITE, 0.6), cover(circle(x, y, BODY_RIGHT - 18.0, TOKEN_Y, 6.0)))

    # The button: a glowing ring around a pale key.
    colour = mix(colour, BUTTON_RING, cover(circle(x, y, BUTTON_X, TOKEN_Y, BUTTON_RADIUS + 5.0)) * 0.8)
    colour = mix(colour, BUTTON, cover(circle(x, y, BUTTON_X, TOKEN_Y, BUTTON_RADIUS)))

    # The finger's shadow on the token, then the finger, its nail and the creases of its joint.
    finger_shadow = capsule(x, y, FINGER_TIP[0] + 7.0, FINGER_TIP[1] + 6.0, FINGER_BASE[0] + 7.0,
                            FINGER_BASE[1] + 6.0, FINGER_RADIUS)
    colour = mix(colour, SHADOW, cover(finger_shadow, 8.0) * cover(body) * 0.3)
    finger = capsule(x, y, *FINGER_TIP, *FINGER_BASE, FINGER_RADIUS)
    side = (x - FINGER_TIP[0]) * ACROSS[0] + (y - FINGER_TIP[1]) * ACROSS[1]
    shade = min(max(-side / FINGER_RADIUS, 0.0), 1.0) * 0.7  # the side away from the light
    colour = mix(colour, SKIN_SHADE, cover(finger + 1.2))
    colour = mix(colour, mix(SKIN, SKIN_SHADE, shade), cover(finger + 2.2))
    colour = mix(colour, NAIL, cover(capsule(x, y, *NAIL_FROM, *NAIL_TO, 10.0)))
    for start, end in CREASES:
        colour = mix(colour, SKIN_SHADE, cover(capsule(x, y, *start, *end, 0.9)))
    return colour + (255,)


if __name__ == "__main__":
    write(sys.argv[1], WIDTH, HEIGHT, pixel)
