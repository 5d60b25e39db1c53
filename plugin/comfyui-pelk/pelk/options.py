"""Option lists of the node inputs: enhance types, qualities and output sizes.

The drop-downs are built from local data only, because ComfyUI asks every node for
its inputs while starting: the built-in defaults, or the lists the service sent in
the last successful handshake, kept in .options-cache.json in the plugin folder.
"""
