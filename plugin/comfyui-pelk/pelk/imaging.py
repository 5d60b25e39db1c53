"""Conversion between image bytes and height x width x 3 unsigned 8-bit RGB arrays.

Images go to the service as PNG rather than JPEG, so the input to upscaling is not
degraded by lossy compression first; results are decoded from whatever format
Pillow can open.
"""
