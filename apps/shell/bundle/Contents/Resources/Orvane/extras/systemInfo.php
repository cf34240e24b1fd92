<?php
// Development bundle: the backend's launch test; only its path matters to the shell.
phpinfo();
