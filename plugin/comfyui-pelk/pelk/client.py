"""HTTP client of the pelk.ai remote-compute API under /api/comfy.

Checks the key and fetches the balance and option lists, submits images as a
multipart form, queries and cancels tasks and downloads their outputs, using only
the Python standard library. Error messages from the service are one Chinese
sentence for the user and are passed through unchanged.
"""
